// The inventory's in-memory probe cache: what earlier probes learned about
// each device, the slot records the probes report, and the upkeep the build
// runs after each pass (refresh, eviction after four unreported passes, and
// the save of the Bolt-unit entries).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "hid/probe_cache.hpp"

namespace quillfen::device::inventory {

struct ProbeCacheKey {
  struct BoltUnit {
    std::uint32_t unit_id;
    friend bool operator==(const BoltUnit&, const BoltUnit&) = default;
  };
  struct ReceiverSlot {
    std::string receiver;
    std::uint8_t slot;
    friend bool operator==(const ReceiverSlot&, const ReceiverSlot&) = default;
  };
  struct Node {
    std::string path;
    friend bool operator==(const Node&, const Node&) = default;
  };
  std::variant<BoltUnit, ReceiverSlot, Node> value{BoltUnit{0}};

  bool is_bolt_unit() const noexcept { return value.index() == 0; }
  friend bool operator==(const ProbeCacheKey&, const ProbeCacheKey&) = default;
};

struct ProbeCacheKeyHash {
  std::size_t operator()(const ProbeCacheKey& k) const noexcept;
};

// A Bolt unit id from the four unit-id bytes (pairing-information bytes 4
// to 7), little-endian; the file keeps the bytes in that order.
constexpr std::uint32_t bolt_unit_id(const std::array<std::uint8_t, 4>& b) noexcept {
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}
constexpr std::array<std::uint8_t, 4> bolt_unit_bytes(std::uint32_t id) noexcept {
  return {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 24)};
}

// What one probe learned about a device: the payload of a file entry.
struct CachedProbe {
  hid::probe_cache::ProbedFeatures probe;
  std::optional<hid::probe_cache::BatterySource> battery;
  hid::probe_cache::EventFeatureIndices events;
  friend bool operator==(const CachedProbe&, const CachedProbe&) = default;
};

class LifecycleObserver;

// What a walked entry was recorded against: the lifecycle observer of the
// channel it was walked on (one per channel opening), the device index, and
// the device's count of lifecycle events before the walk. While all three
// still hold, nothing has happened to the device since.
struct QuietMark {
  std::weak_ptr<const LifecycleObserver> observer;
  std::uint8_t device_index = 0;
  std::uint32_t events = 0;
  friend bool operator==(const QuietMark& a, const QuietMark& b) noexcept {
    return !a.observer.owner_before(b.observer) && !b.observer.owner_before(a.observer) &&
           a.device_index == b.device_index && a.events == b.events;
  }
};

// A cache entry with the wall-clock time it was stored (slot probes compare
// it with the pass time for their freshness window).
struct CachedEntry {
  CachedProbe probe;
  std::chrono::system_clock::time_point recorded;
  // None for entries from the file or from a channel without a lifecycle
  // listener: those are walked again once stale.
  std::optional<QuietMark> mark = std::nullopt;
  // Set by the build for the current pass: a timer started it and the
  // device has reported nothing since its mark, so a stale entry gets only
  // its battery refreshed. Never saved.
  bool quiet = false;
  friend bool operator==(const CachedEntry&, const CachedEntry&) = default;
};

using ProbeCacheMap = std::unordered_map<ProbeCacheKey, CachedEntry, ProbeCacheKeyHash>;
using ProbeCacheKeySet = std::unordered_set<ProbeCacheKey, ProbeCacheKeyHash>;

enum class SlotRecordKind : std::uint32_t {
  Probed = 0,         // fresh walk: store; a Bolt unit marks the cache dirty
  ProbedUnsaved = 1,  // fresh battery only: store, keep the time, no save
  Reused = 2,         // cached result used, or the key must stay alive
  NoKey = 3,          // nothing to cache
};

struct SlotRecord {
  SlotRecordKind kind = SlotRecordKind::NoKey;
  ProbeCacheKey key;
  CachedProbe probe;
  std::optional<QuietMark> mark = std::nullopt;  // Probed only
  friend bool operator==(const SlotRecord&, const SlotRecord&) = default;
};

// How a slot probe wants the cache changed.
struct CacheUpdate {
  enum class Kind : std::uint8_t { None, Store, Refresh };
  Kind kind = Kind::None;
  CachedProbe entry;  // the stored or refreshed entry
  std::optional<QuietMark> mark = std::nullopt;  // a store's
};

// The record of a slot probe's update: store → Probed, refresh →
// ProbedUnsaved, none → Reused with a key, NoKey without.
SlotRecord slot_record_for(const std::optional<ProbeCacheKey>& key, CacheUpdate update);

// The entry under `key`, if any.
const CachedEntry* lookup_entry(const ProbeCacheMap& cache, const ProbeCacheKey& key);

// The file snapshot of the cache's Bolt-unit entries, version 4.
hid::probe_cache::ProbeCacheSnapshot persisted_snapshot(const ProbeCacheMap& cache);

}  // namespace quillfen::device::inventory
