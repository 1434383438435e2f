// The cached slot probe: one device's identity from its probe-cache entry,
// a battery-only refresh of it, or a full walk merged with it, and how the
// cache should change.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "device/inventory/features.hpp"
#include "device/inventory/lifecycle.hpp"
#include "device/inventory/probe_cache.hpp"
#include "hidpp/channel.hpp"

namespace quillfen::device::inventory::cache {

// Entries recorded less than `window` before now (or after now) are fresh.
bool is_fresh(std::chrono::system_clock::time_point recorded, std::chrono::system_clock::time_point now,
              std::chrono::system_clock::duration window) noexcept;

// The entry has a mark whose channel is still open and whose device has
// reported no lifecycle event since.
bool stayed_quiet(const CachedEntry& entry) noexcept;

struct SlotProbe {
  hid::probe_cache::ProbedFeatures probe;
  CacheUpdate update;
};

// Never fails. `cached` is the entry found under `key`, if any; `live`
// says whether the device may be asked now. A stale entry marked quiet for
// this pass, walked on this observer's channel at this index, counts as
// fresh.
asio::awaitable<SlotProbe> probe_slot(std::optional<ProbeCacheKey> key, std::chrono::system_clock::time_point now,
                                      std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                      std::uint8_t device_index, const CachedEntry* cached,
                                      std::shared_ptr<LifecycleObserver> observer, bool live,
                                      features::WalkTimings timings = {});

}  // namespace quillfen::device::inventory::cache
