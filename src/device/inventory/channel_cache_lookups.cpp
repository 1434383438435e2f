/*
 * Finds the channel that serves a device route, reading the list under a shared lock. Handing out
 * a channel and checking later that it is still current both go through find_serving_entry, so
 * they agree on the winner when several entries list one route.
 */
#include <algorithm>

#include "device/inventory/channel_cache.hpp"
#include "hid/transport.hpp"

namespace quillfen::device::inventory::channel_cache {

namespace {

using core::hid::route::DeviceRoute;

bool serves(const ChannelCacheEntry& e, const DeviceRoute& route) {
  return std::find(e.routes.begin(), e.routes.end(), route) != e.routes.end();
}

}  // namespace

// The result points into `entries` and is valid only while that vector is unchanged, so callers
// sharing the list must hold its lock while using it. With serving entries of order 4 and 2, the
// one with 2 wins.
const ChannelCacheEntry* find_serving_entry(const std::vector<ChannelCacheEntry>& entries, const DeviceRoute& route) {
  const ChannelCacheEntry* best = nullptr;
  for (const auto& e : entries) {
    if (!serves(e, route)) continue;
    // Equal keys keep the earlier entry.
    if (!best || e.order < best->order) best = &e;
  }
  return best;
}

std::optional<RoutedChannel> ChannelCache::resolve(const DeviceRoute& route) const {
  ChannelPtr channel;
  {
    std::shared_lock lock(state_->lock);
    const ChannelCacheEntry* e = find_serving_entry(state_->entries, route);
    if (!e) return std::nullopt;
    // Copied while the lock is held, since `e` may dangle as soon as a writer gets in.
    channel = e->channel;
  }
  return RoutedChannel{route, std::move(channel)};
}

std::expected<RoutedChannel, DeviceError> ChannelCache::resolve_for_io(const hid::device_io::DeviceIoGate& gate,
                                                                       const DeviceRoute& route) const {
  auto routed = resolve(route);
  if (!routed) return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  if (!gate.is_open()) return std::unexpected(DeviceError(DeviceError::Hid{std::string(hid::transport::kIoSuspendedText)}));
  return std::move(*routed);
}

bool ChannelCache::still_serves(const RoutedChannel& routed) const {
  std::shared_lock lock(state_->lock);
  const auto& entries = state_->entries;
  const ChannelCacheEntry* preferred = find_serving_entry(entries, routed.route);
  for (const auto& e : entries) {
    // Being listed is not enough: if another entry for the route now has a smaller order, the held
    // channel is no longer the one resolve would give, and the answer is false.
    if (same_channel(e.channel, routed.channel) && serves(e, routed.route) && preferred == &e) return true;
  }
  return false;
}

}  // namespace quillfen::device::inventory::channel_cache
