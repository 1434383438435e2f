// The channel's own tables: the pending-request table and the listener map.
// For the channel's implementation and for tests that look inside it; the
// rest of the agent reaches them only through `HidppChannel`'s methods.
#pragma once

#include <cstdint>
#include <memory>

#include "hidpp/channel.hpp"
#include "hidpp/channel/listeners.hpp"
#include "hidpp/channel/pending.hpp"

namespace quillfen::hidpp::channel {

// The log target of the channel's request path, reader and writer.
inline constexpr const char* kChannelTarget = "hidpp::channel";

struct HidppChannel::Internals {
  static const std::shared_ptr<pending::PendingTable>& pending(const HidppChannel& c) noexcept { return c.pending_; }
  static const std::shared_ptr<ListenerMap>& listeners(const HidppChannel& c) noexcept { return c.listeners_; }
  static std::uint32_t take_listener_id(HidppChannel& c) noexcept { return c.next_listener_id_.fetch_add(1); }
};

}  // namespace quillfen::hidpp::channel
