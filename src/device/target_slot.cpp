/*
 * Keeps one shared route and channel under a reader-writer lock: set() replaces it, get() copies
 * it out, and resolve() hands back that copy while it still fits the route and the cache, or else
 * asks the cache anew.
 */
#include "device/target_slot.hpp"

#include <mutex>
#include <utility>

namespace quillfen::device::target_slot {

using core::hid::route::DeviceRoute;
using inventory::channel_cache::ChannelCache;
using inventory::channel_cache::RoutedChannel;

void TargetSlot::set(std::optional<RoutedChannel> target) {
  std::unique_lock lock(state_->lock);
  std::swap(state_->target, target);
  lock.unlock();  // the old channel reference goes outside the lock
}

std::optional<RoutedChannel> TargetSlot::get() const {
  std::shared_lock lock(state_->lock);
  return state_->target;
}

std::expected<RoutedChannel, DeviceError> TargetSlot::resolve(const ChannelCache& cache, const DeviceRoute& route) const {
  std::optional<RoutedChannel> candidate = get();
  if (candidate && candidate->route == route && cache.still_serves(*candidate)) return std::move(*candidate);
  // Releases the rejected channel reference before the cache is asked.
  candidate.reset();
  if (auto found = cache.resolve(route)) return std::move(*found);
  return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
}

}  // namespace quillfen::device::target_slot
