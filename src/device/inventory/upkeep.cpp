/*
 * Keeps the probe cache in step with what each pass found. `register_outcome_keys` first gathers
 * each node's slot records and protected keys in one `PassCacheKeys`; `refresh_and_evict` then
 * applies them and ages the remaining entries. It leaves a dirty flag in the state, which
 * `save_probe_cache` reads to decide whether to write. `warm_start` fills the cache from a loaded
 * snapshot without setting that flag.
 */
#include "device/inventory/upkeep.hpp"

#include "log/log.hpp"

namespace quillfen::device::inventory {

void register_outcome_keys(InventoryState& state, const std::string& node, NodeProbeKind kind,
                           const std::vector<SlotRecord>& slots, PassCacheKeys& pass) {
  auto add_keys = [&](ProbeCacheKeySet& set) {
    for (const auto& s : slots) {
      if (s.kind != SlotRecordKind::NoKey) set.insert(s.key);
    }
  };
  switch (kind) {
    case NodeProbeKind::Accepted:
    case NodeProbeKind::Complete:
    case NodeProbeKind::Unsettled:
      // The subscript creates the node's set even when no slot has a key, so the node counts as
      // known from here on.
      add_keys(state.node_cache_keys[node]);
      break;
    case NodeProbeKind::Failed:
    case NodeProbeKind::ArrivalFailed:
      // A failure adds keys to a known node but creates no set, so a node without one still takes
      // the protect-unclaimed path when skipped.
      if (auto it = state.node_cache_keys.find(node); it != state.node_cache_keys.end()) add_keys(it->second);
      break;
    case NodeProbeKind::Skipped:
      if (auto it = state.node_cache_keys.find(node); it != state.node_cache_keys.end()) {
        // The node was not probed, so its silence must not count as a miss.
        pass.kept.insert(it->second.begin(), it->second.end());
      } else {
        // Nothing says which keys the node owns: protect every unclaimed one.
        for (const auto& [key, _] : state.probe_cache) {
          bool claimed = false;
          for (const auto& [n, set] : state.node_cache_keys) {
            if (set.contains(key)) {
              claimed = true;
              break;
            }
          }
          if (!claimed) pass.kept.insert(key);
        }
      }
      break;
  }
  // Records are taken whatever the outcome: slots that a failed probe did read still refresh the
  // cache.
  pass.records.insert(pass.records.end(), slots.begin(), slots.end());
}

void refresh_and_evict(InventoryState& state, const PassCacheKeys& pass,
                       std::chrono::system_clock::time_point pass_time) {
  ProbeCacheKeySet fresh;
  for (const auto& r : pass.records) {
    switch (r.kind) {
      case SlotRecordKind::Probed:
        fresh.insert(r.key);
        if (r.key.is_bolt_unit()) state.probe_cache_dirty = true;
        state.probe_cache.insert_or_assign(r.key, CachedEntry{r.probe, pass_time, r.mark});
        break;
      case SlotRecordKind::ProbedUnsaved: {
        fresh.insert(r.key);
        // A battery-only refresh keeps the entry's time and mark, so it
        // does not renew the slot probes' freshness window.
        auto it = state.probe_cache.find(r.key);
        if (it != state.probe_cache.end()) {
          it->second.probe = r.probe;
        } else {
          // With no entry to update, one is made with the pass time and no mark.
          state.probe_cache.emplace(r.key, CachedEntry{r.probe, pass_time});
        }
        break;
      }
      case SlotRecordKind::Reused:
        fresh.insert(r.key);
        break;
      case SlotRecordKind::NoKey:
        break;
    }
  }
  // Any report ends the run of misses, so the count starts again from zero.
  for (const auto& k : fresh) state.probe_cache_misses.erase(k);

  // Keys are collected first because erasing inside the loop would invalidate the iterator it
  // stands on.
  std::vector<ProbeCacheKey> evict;
  for (const auto& [key, _] : state.probe_cache) {
    // A kept key's count stands still: with 3 misses it stays at 3, and the next unprotected,
    // unreported pass evicts it.
    if (fresh.contains(key) || pass.kept.contains(key)) continue;
    auto& misses = state.probe_cache_misses[key];
    if (misses < 255) ++misses;
    if (misses >= kEvictAfterMisses) evict.push_back(key);
  }
  for (const auto& key : evict) {
    state.probe_cache.erase(key);
    state.probe_cache_misses.erase(key);
    for (auto& [node, set] : state.node_cache_keys) set.erase(key);
    // An evicted Bolt unit has to leave the file too, so the next save must run.
    if (key.is_bolt_unit()) state.probe_cache_dirty = true;
  }
}

void save_probe_cache(InventoryState& state) {
  if (!state.probe_cache_dirty || !state.probe_cache_store) return;
  auto saved = state.probe_cache_store->save(persisted_snapshot(state.probe_cache));
  if (saved) {
    state.probe_cache_dirty = false;
    return;
  }
  // The dirty flag stays set after a failure, so the next call tries again.
  QF_WARN(kTarget, "failed to persist probe cache", {{"error", saved.error()}});
}

std::size_t warm_start(InventoryState& state, const hid::probe_cache::ProbeCacheSnapshot& snapshot,
                       std::chrono::system_clock::time_point now) {
  for (const auto& e : snapshot.entries) {
    ProbeCacheKey key{ProbeCacheKey::BoltUnit{bolt_unit_id(e.key.bolt.unit_id)}};
    state.probe_cache.insert_or_assign(std::move(key), CachedEntry{CachedProbe{e.probe, e.battery, e.events}, now});
  }
  // This is the size of the whole cache: two snapshot entries with the same unit id count once.
  return state.probe_cache.size();
}

}  // namespace quillfen::device::inventory
