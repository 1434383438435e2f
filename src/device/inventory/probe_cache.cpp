/*
 * Turns slot probe results into the records the upkeep consumes, and gives the cache its key hash,
 * its lookup and its file form. The kind of a record decides later whether the cache entry is
 * replaced, has its probe updated or just stays alive. Only Bolt-unit keys reach the file;
 * receiver slots and nodes stay in memory.
 */
#include "device/inventory/probe_cache.hpp"

#include <functional>

namespace quillfen::device::inventory {

std::size_t ProbeCacheKeyHash::operator()(const ProbeCacheKey& k) const noexcept {
  // The alternative's index seeds the hash, so a receiver slot (1) and a node (2) start from
  // different values even when their text is the same.
  std::size_t h = k.value.index() * 0x9e3779b97f4a7c15ULL;
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ProbeCacheKey::BoltUnit>) {
          mix(std::hash<std::uint32_t>{}(v.unit_id));
        } else if constexpr (std::is_same_v<V, ProbeCacheKey::ReceiverSlot>) {
          mix(std::hash<std::string>{}(v.receiver));
          mix(v.slot);
        } else {
          mix(std::hash<std::string>{}(v.path));
        }
      },
      k.value);
  return h;
}

SlotRecord slot_record_for(const std::optional<ProbeCacheKey>& key, CacheUpdate update) {
  // Without a key the update's kind is ignored, even for a store: the record still carries the
  // entry, but the upkeep stores nothing.
  if (!key) return SlotRecord{SlotRecordKind::NoKey, ProbeCacheKey{}, std::move(update.entry)};
  switch (update.kind) {
    case CacheUpdate::Kind::Store:
      return SlotRecord{SlotRecordKind::Probed, *key, std::move(update.entry), std::move(update.mark)};
    case CacheUpdate::Kind::Refresh:
      return SlotRecord{SlotRecordKind::ProbedUnsaved, *key, std::move(update.entry)};
    case CacheUpdate::Kind::None:
      break;
  }
  // The upkeep does not read the entry of a reused record; the key alone resets the miss count.
  return SlotRecord{SlotRecordKind::Reused, *key, std::move(update.entry)};
}

// The pointer leads into the map: it survives a rehash, but not the erasing of its entry.
const CachedEntry* lookup_entry(const ProbeCacheMap& cache, const ProbeCacheKey& key) {
  if (cache.empty()) return nullptr;
  auto it = cache.find(key);
  return it == cache.end() ? nullptr : &it->second;
}

hid::probe_cache::ProbeCacheSnapshot persisted_snapshot(const ProbeCacheMap& cache) {
  hid::probe_cache::ProbeCacheSnapshot snap;
  snap.version = hid::probe_cache::kSchemaVersion;
  for (const auto& [key, entry] : cache) {
    const auto* bolt = std::get_if<ProbeCacheKey::BoltUnit>(&key.value);
    if (!bolt) continue;
    hid::probe_cache::PersistedEntry e;
    // Low byte first: 0x04030201 becomes 01 02 03 04, which `warm_start` joins to the same id.
    e.key.bolt.unit_id = bolt_unit_bytes(bolt->unit_id);
    e.probe = entry.probe.probe;
    e.battery = entry.probe.battery;
    e.events = entry.probe.events;
    snap.entries.push_back(std::move(e));
  }
  return snap;
}

}  // namespace quillfen::device::inventory
