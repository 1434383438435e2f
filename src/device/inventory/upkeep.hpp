// The probe-cache upkeep of one inventory pass: key registration per node
// outcome, then refresh, eviction and the save.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device/inventory/state.hpp"

namespace quillfen::device::inventory {

// A key nothing reported for this many passes in a row goes.
inline constexpr std::uint8_t kEvictAfterMisses = 4;

// What one pass collects for the upkeep.
struct PassCacheKeys {
  ProbeCacheKeySet kept;
  std::vector<SlotRecord> records;
};

// Registers the keys of one node's outcome and collects its slot records.
void register_outcome_keys(InventoryState& state, const std::string& node, NodeProbeKind kind,
                           const std::vector<SlotRecord>& slots, PassCacheKeys& pass);

// Stores the pass's fresh results (stamped `pass_time`; a battery-only
// refresh keeps the entry's time) and ages out what nothing reported.
void refresh_and_evict(InventoryState& state, const PassCacheKeys& pass,
                       std::chrono::system_clock::time_point pass_time);

// Saves the Bolt-unit entries when they changed since the last good save.
void save_probe_cache(InventoryState& state);

// Fills the cache from a loaded snapshot (a later entry with the same key
// wins), each entry stamped `now`. Gives the number of entries.
std::size_t warm_start(InventoryState& state, const hid::probe_cache::ProbeCacheSnapshot& snapshot,
                       std::chrono::system_clock::time_point now);

}  // namespace quillfen::device::inventory
