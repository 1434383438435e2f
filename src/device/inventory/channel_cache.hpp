// The channel cache: the process-wide list of open HID++ channels with the
// device routes each serves. The inventory build is its only writer; every
// device-facing subsystem resolves routes through it and may wait for it to
// change. Clones share one cache.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <expected>
#include <optional>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "hid/device_io.hpp"
#include "rt/watch.hpp"

namespace quillfen::hidpp::channel {
class HidppChannel;
}

namespace quillfen::device::inventory::channel_cache {

inline constexpr std::string_view kTarget = "quillfen_device::inventory::channel_cache";

using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

struct ChannelCacheEntry {
  std::string node;
  std::vector<core::hid::route::DeviceRoute> routes;
  ChannelPtr channel;
  std::uint64_t order = 0;
};

// Two references name the same channel when they share its object.
inline bool same_channel(const ChannelPtr& a, const ChannelPtr& b) noexcept { return a.get() == b.get(); }

// Each old route is among the new ones and each new one among the old.
bool same_route_set(const std::vector<core::hid::route::DeviceRoute>& a,
                    const std::vector<core::hid::route::DeviceRoute>& b);

// A route with the channel that serves it: what writers and sessions hold.
struct RoutedChannel {
  core::hid::route::DeviceRoute route;
  ChannelPtr channel;
};

// The preferred entry serving `route`: the first with the smallest order
// key among those listing it (routes compare variant and fields exactly).
const ChannelCacheEntry* find_serving_entry(const std::vector<ChannelCacheEntry>& entries,
                                            const core::hid::route::DeviceRoute& route);

class ChannelCache {
 public:
  struct State {
    std::shared_mutex lock;
    std::vector<ChannelCacheEntry> entries;
    std::uint64_t next_order = 0;
  };

  ChannelCache();

  // Writer side: the inventory build only. Each announces at most one
  // change, after the lock is released.

  // Drops every entry whose node is not in `covered`.
  void prune(const std::unordered_set<std::string>& covered);
  // Leaves an entry with the same routes and channel untouched, replaces the
  // routes and channel of another entry of the node (keeping its order), or
  // appends a new entry. True when something changed.
  bool upsert(const std::string& node, std::vector<core::hid::route::DeviceRoute> routes, ChannelPtr channel);
  // Removes every entry of `node`.
  void remove_node(std::string_view node);

  // Reader side.
  std::optional<RoutedChannel> resolve(const core::hid::route::DeviceRoute& route) const;
  // `DeviceNotFound` when nothing serves the route (whatever the gate says),
  // `Hid` "host device I/O is suspended" while the gate is closed.
  std::expected<RoutedChannel, DeviceError> resolve_for_io(const hid::device_io::DeviceIoGate& gate,
                                                           const core::hid::route::DeviceRoute& route) const;
  // Whether the cache would still hand out this very channel for its route.
  bool still_serves(const RoutedChannel& routed) const;
  std::vector<ChannelCacheEntry> entries() const;
  const std::shared_ptr<State>& state() const noexcept { return state_; }
  // A receiver of the change notification, up to date with its version.
  rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return changed_.subscribe(); }
  std::uint64_t change_version() const { return changed_.version(); }

 private:
  void announce();

  std::shared_ptr<State> state_;
  rt::WatchSender<std::uint64_t> changed_;
};

}  // namespace quillfen::device::inventory::channel_cache
