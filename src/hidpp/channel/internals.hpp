// The channel's own tables: the pending-request table and the listener map.
// For the channel's implementation and for tests that look inside it; the
// rest of the agent reaches them only through `HidppChannel`'s methods.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "hidpp/channel.hpp"
#include "hidpp/channel/pending.hpp"

namespace quillfen::hidpp::channel {

// The channel's listener map; its iteration order is unspecified. Once the
// node is gone (`node_gone`) the map holds no listener: the reader released
// them all, which is the channel's signal of the disconnection.
struct ListenerMap {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, NotificationListener> listeners;
  bool node_gone = false;
};

// Inserts under `id`; returns the listener previously held under it (the
// caller releases it, outside the lock). On a map whose node is gone nothing
// is inserted and `listener` itself comes back.
NotificationListener insert_listener(ListenerMap& map, std::uint32_t id, NotificationListener listener);
// Removes the listener under `id` if the map still exists.
void unsubscribe(const std::weak_ptr<ListenerMap>& map, std::uint32_t id);

struct HidppChannel::Internals {
  static const std::shared_ptr<pending::PendingTable>& pending(const HidppChannel& c) noexcept { return c.pending_; }
  static const std::shared_ptr<ListenerMap>& listeners(const HidppChannel& c) noexcept { return c.listeners_; }
  static std::uint32_t take_listener_id(HidppChannel& c) noexcept { return c.next_listener_id_.fetch_add(1); }
};

}  // namespace quillfen::hidpp::channel
