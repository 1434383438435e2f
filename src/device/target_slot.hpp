// The write target one side of the orchestrator last chose (the pointing
// device or the Fn-lock keyboard): a shared, read-write-locked optional
// route with its channel. Capture sessions fill it; writers only read it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/inventory/channel_cache.hpp"

namespace quillfen::device::target_slot {

// Clones share one slot.
class TargetSlot {
 public:
  TargetSlot() : state_(std::make_shared<State>()) {}

  void set(std::optional<inventory::channel_cache::RoutedChannel> target);
  std::optional<inventory::channel_cache::RoutedChannel> get() const;

  // The slot's target when it is for `route` and still the cache's preferred
  // channel for it; otherwise what the cache serves the route through (not
  // remembered here). `DeviceNotFound` when nothing serves it.
  std::expected<inventory::channel_cache::RoutedChannel, DeviceError> resolve(
      const inventory::channel_cache::ChannelCache& cache, const core::hid::route::DeviceRoute& route) const;

 private:
  struct State {
    mutable std::shared_mutex lock;
    std::optional<inventory::channel_cache::RoutedChannel> target;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::device::target_slot
