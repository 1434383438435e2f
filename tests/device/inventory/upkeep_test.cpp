/*
 * Drives the bookkeeping that follows an inventory pass, without devices: records are made by hand
 * and a fake store stands for the disk. A pass collects the slot records of its nodes, applies
 * them to the cache and evicts what was missed too often, then saves if something persistent
 * changed. These steps share one InventoryState, which holds the entries, their miss counts, the
 * keys known for each node and the dirty flag. They have to run in that order, because eviction
 * spares the keys registered before it and saving writes what eviction left.
 */
#include "device/inventory/upkeep.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace quillfen::device::inventory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The two kinds of key differ in where they live: entries under a Bolt unit are written to the
// store, those under a receiver slot stay in memory.
ProbeCacheKey bolt(std::uint32_t id) { return ProbeCacheKey{ProbeCacheKey::BoltUnit{id}}; }
ProbeCacheKey slot(std::uint8_t s) { return ProbeCacheKey{ProbeCacheKey::ReceiverSlot{"rx", s}}; }

CachedProbe named(std::string name) {
  CachedProbe p;
  p.probe.marketing_name = std::move(name);
  return p;
}

// The probe may be left out for a Reused record, which names a key but brings no data.
SlotRecord record(SlotRecordKind kind, ProbeCacheKey key, CachedProbe probe = {}) {
  return SlotRecord{kind, std::move(key), std::move(probe)};
}

// Records saves and fails on demand.
class FakeStore final : public hid::probe_cache::ProbeCacheStore {
 public:
  // Mutable because save is const in the interface, yet the fake has to record what it was given.
  mutable std::vector<hid::probe_cache::ProbeCacheSnapshot> saved;
  bool fail = false;
  hid::probe_cache::ProbeCacheSnapshot load() const override { return {}; }
  std::expected<void, std::string> save(const hid::probe_cache::ProbeCacheSnapshot& s) const override {
    // Returns before recording, so the size of saved counts successful saves and not attempts.
    if (fail) return std::unexpected(std::string("/x/probe-cache.json: disk full"));
    saved.push_back(s);
    return {};
  }
};

class Upkeep : public ::testing::Test {
 protected:
  InventoryState state;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  // A fixed time instead of the real clock, so that recorded times can be compared exactly.
  Clock::time_point t0 = Clock::time_point(1000s);

  void SetUp() override { state.probe_cache_store = store; }

  // One pass with one node outcome.
  void pass(const std::string& node, NodeProbeKind kind, std::vector<SlotRecord> slots, Clock::time_point now) {
    // The keys are new for each pass. Carried over, they would make an entry seen once look seen
    // again.
    PassCacheKeys keys;
    register_outcome_keys(state, node, kind, slots, keys);
    refresh_and_evict(state, keys, now);
    save_probe_cache(state);
  }
};

TEST_F(Upkeep, ProbedBoltUnitIsStoredAndSavedOnce) {
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, bolt(7), named("M"))}, t0);
  ASSERT_EQ(store->saved.size(), 1u);
  ASSERT_EQ(store->saved[0].entries.size(), 1u);
  EXPECT_EQ(store->saved[0].entries[0].key.bolt.unit_id, bolt_unit_bytes(7));
  EXPECT_EQ(state.probe_cache.at(bolt(7)).recorded, t0);
  EXPECT_FALSE(state.probe_cache_dirty);
  // Reused afterwards: nothing to save again.
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Reused, bolt(7))}, t0 + 1s);
  // The Reused record came with an empty probe. It must not overwrite the entry, which still holds
  // "M", and does not set the dirty flag.
  EXPECT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(state.probe_cache.at(bolt(7)).probe, named("M"));
}

// The new battery level is kept in memory, but the recorded time stays at t0. If it moved with
// each refresh, a slot polled often would stay fresh for good and would not be walked again.
TEST_F(Upkeep, BatteryOnlyRefreshNeitherSavesNorRenewsTheTime) {
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, bolt(7), named("M"))}, t0);
  auto refreshed = named("M");
  refreshed.probe.battery = hid::probe_cache::BatteryInfo{50, {}, {}};
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::ProbedUnsaved, bolt(7), refreshed)}, t0 + 20s);
  EXPECT_EQ(store->saved.size(), 1u);
  EXPECT_FALSE(state.probe_cache_dirty);
  EXPECT_EQ(state.probe_cache.at(bolt(7)).recorded, t0);
  EXPECT_EQ(state.probe_cache.at(bolt(7)).probe, refreshed);
}

TEST_F(Upkeep, UnreportedEntrySurvivesThreePassesAndGoesInTheFourth) {
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, bolt(7)), record(SlotRecordKind::Probed, slot(1))},
       t0);
  ASSERT_EQ(store->saved.size(), 1u);
  // The misses go 1, 2, 3 and the entry stays; the fourth pass removes it and its count. A short
  // absence therefore does not cost a device its cached identity.
  for (int i = 1; i <= 3; ++i) {
    pass("n", NodeProbeKind::Complete, {}, t0 + std::chrono::seconds(i));
    EXPECT_TRUE(state.probe_cache.contains(bolt(7))) << i;
    EXPECT_EQ(state.probe_cache_misses.at(bolt(7)), i);
  }
  pass("n", NodeProbeKind::Complete, {}, t0 + 4s);
  EXPECT_TRUE(state.probe_cache.empty());
  EXPECT_TRUE(state.probe_cache_misses.empty());
  // The node itself is still known, now with an empty set. That is different from a node without a
  // set, which the skip rules treat in another way.
  EXPECT_TRUE(state.node_cache_keys.at("n").empty());
  // The evicted Bolt unit is saved away; the slot entry never was in the file.
  ASSERT_EQ(store->saved.size(), 2u);
  EXPECT_TRUE(store->saved[1].entries.empty());
}

TEST_F(Upkeep, ReusedKeyIsNeverEvicted) {
  state.probe_cache.emplace(slot(2), CachedEntry{named("K"), t0});
  // Six passes are more than the four that evict an unreported entry, so the Reused record alone
  // must be what keeps it.
  for (int i = 0; i < 6; ++i) pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Reused, slot(2))}, t0);
  EXPECT_TRUE(state.probe_cache.contains(slot(2)));
  EXPECT_TRUE(state.probe_cache_misses.empty());
}

TEST_F(Upkeep, SkippedNodeProtectsItsKeys) {
  {
    // Both nodes register into one set of keys before the eviction runs, as misses are judged over
    // the whole pass and not node by node.
    PassCacheKeys first;
    register_outcome_keys(state, "a", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, slot(1))}, first);
    register_outcome_keys(state, "b", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, slot(2))}, first);
    refresh_and_evict(state, first, t0);
  }
  // a is skipped (host lock busy): its key stays protected, b's is missed.
  PassCacheKeys keys;
  // A skipped node brings no records, so its protection comes from the keys remembered in the
  // first pass. Node b is not registered at all here, and slot 2 gets its first miss.
  register_outcome_keys(state, "a", NodeProbeKind::Skipped, {}, keys);
  refresh_and_evict(state, keys, t0);
  EXPECT_FALSE(state.probe_cache_misses.contains(slot(1)));
  EXPECT_EQ(state.probe_cache_misses.at(slot(2)), 1);
}

TEST_F(Upkeep, SkippedNodeWithoutKeysProtectsEveryUnclaimedKey) {
  pass("b", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, slot(2))}, t0);
  state.probe_cache.emplace(bolt(9), CachedEntry{named("warm"), t0});  // warm-started, no node claims it
  PassCacheKeys keys;
  // Node c has no remembered keys, so it cannot be said which entries are its own. Keys that no
  // node claims might be, and are spared; slot 2 belongs to b and is counted as missed.
  register_outcome_keys(state, "c", NodeProbeKind::Skipped, {}, keys);
  refresh_and_evict(state, keys, t0);
  EXPECT_FALSE(state.probe_cache_misses.contains(bolt(9)));
  EXPECT_EQ(state.probe_cache_misses.at(slot(2)), 1);
}

TEST_F(Upkeep, FailedNodeRegistersKeysOnlyWhenItHasASet) {
  PassCacheKeys keys;
  // A failed probe may have seen just part of its slots. Creating a set from it would make the
  // node look fully known, and a later skip would protect too little.
  register_outcome_keys(state, "n", NodeProbeKind::Failed, {record(SlotRecordKind::Reused, slot(1))}, keys);
  EXPECT_FALSE(state.node_cache_keys.contains("n"));
  // A complete probe does create the set, even an empty one: a record without a key adds nothing
  // to it.
  register_outcome_keys(state, "n", NodeProbeKind::Complete, {record(SlotRecordKind::NoKey, slot(5))}, keys);
  EXPECT_TRUE(state.node_cache_keys.at("n").empty());
  // Now that a set exists, a failed arrival round may add its key. The records are collected in
  // all three calls, whatever happens to the set.
  register_outcome_keys(state, "n", NodeProbeKind::ArrivalFailed, {record(SlotRecordKind::Reused, slot(1))}, keys);
  EXPECT_TRUE(state.node_cache_keys.at("n").contains(slot(1)));
  EXPECT_EQ(keys.records.size(), 3u);
}

TEST_F(Upkeep, FailedSaveWarnsAndRetriesNextPass) {
  store->fail = true;
  log::ScopedCapture capture;
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Probed, bolt(7))}, t0);
  auto warns = capture.find("failed to persist probe cache", kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::to_text(*warns[0].field("error")), "/x/probe-cache.json: disk full");
  // The flag is the whole retry mechanism: it stays set after a failed save, so the next pass
  // saves even though its Reused record changes nothing.
  EXPECT_TRUE(state.probe_cache_dirty);
  store->fail = false;
  pass("n", NodeProbeKind::Complete, {record(SlotRecordKind::Reused, bolt(7))}, t0 + 1s);
  EXPECT_EQ(store->saved.size(), 1u);
  EXPECT_FALSE(state.probe_cache_dirty);
}

TEST_F(Upkeep, WarmStartKeysByUnitIdAndLaterEntryWins) {
  hid::probe_cache::ProbeCacheSnapshot snap;
  hid::probe_cache::PersistedEntry e;
  // The bytes are read with the lowest first: 1, 0, 0, 0 is unit 1. The other order would give
  // 0x01000000 and the lookup of bolt(1) would throw.
  e.key.bolt.unit_id = {1, 0, 0, 0};
  e.probe.marketing_name = "first";
  snap.entries.push_back(e);
  e.probe.marketing_name = "second";
  snap.entries.push_back(e);
  // Two persisted entries share a unit, so they end up as one: the result is the number of entries
  // in the cache and not of those read.
  EXPECT_EQ(warm_start(state, snap, t0), 1u);
  EXPECT_EQ(state.probe_cache.at(bolt(1)).probe.probe.marketing_name, "second");
  // Writing the cache out again gives back the same bytes, so a key survives a restart unchanged.
  EXPECT_EQ(persisted_snapshot(state.probe_cache).entries[0].key.bolt.unit_id, e.key.bolt.unit_id);
}

TEST(SlotRecordFor, MapsUpdatesToRecordKinds) {
  const auto key = std::optional<ProbeCacheKey>(bolt(3));
  EXPECT_EQ(slot_record_for(key, {CacheUpdate::Kind::Store, {}}).kind, SlotRecordKind::Probed);
  EXPECT_EQ(slot_record_for(key, {CacheUpdate::Kind::Refresh, {}}).kind, SlotRecordKind::ProbedUnsaved);
  EXPECT_EQ(slot_record_for(key, {CacheUpdate::Kind::None, {}}).kind, SlotRecordKind::Reused);
  // A missing key goes before the kind of update: even a Store has nowhere to be filed.
  EXPECT_EQ(slot_record_for(std::nullopt, {CacheUpdate::Kind::Store, {}}).kind, SlotRecordKind::NoKey);
}

}  // namespace
}  // namespace quillfen::device::inventory
