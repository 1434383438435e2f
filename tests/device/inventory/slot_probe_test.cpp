// The cached slot probe: freshness window, battery-only refresh, merge with
// the cache and the update it hands back.
#include <gtest/gtest.h>

#include "device/inventory/cache.hpp"
#include "device/inventory/probe/support.hpp"
#include "device/write/lookup.hpp"

namespace quillfen::device::testing {
namespace {

using core::config::DeviceKind;
using inventory::CacheUpdate;
using inventory::CachedEntry;
using inventory::ProbeCacheKey;
using inventory::cache::probe_slot;
using inventory::cache::SlotProbe;
using hid::probe_cache::BatterySource;
using Clock = std::chrono::system_clock;

// Handed to the probe by the tests themselves: the device is attached directly, so there is no
// receiver to derive a slot key from.
const ProbeCacheKey kKey{ProbeCacheKey::BoltUnit{0x44332211}};

// A directly attached device whose requests can be counted, since most of what is tested here is
// which requests are not sent. The device is declared before served because serving needs it.
struct SlotBench {
  ProbeBench bench;
  std::shared_ptr<emu::HidppDevice> device;
  Served served;
  explicit SlotBench(emu::DeviceSpec spec) : device(emu::HidppDevice::direct(std::move(spec))), served(bench.serve(device)) {}

  // Passes the caller's clock on, so a test sets an entry's age exactly. Index 0xFF addresses the
  // directly attached device, and a null cached means the slot has no entry.
  SlotProbe probe(std::optional<ProbeCacheKey> key, const CachedEntry* cached, bool live, Clock::time_point now) {
    return bench.run(probe_slot(key, now, served.channel, 0xFF, cached, nullptr, live));
  }
  // Requests the device saw for one feature.
  std::size_t requests_to(std::uint16_t feature) const {
    // Requests carry the feature's index in the device's table and not its id, so the id is
    // translated first. A feature the device lacks has no index and counts as zero.
    const auto index = device->feature_index(feature);
    std::size_t n = 0;
    for (const auto& r : device->requests())
      if (index && r.size() > 2 && r[2] == *index) ++n;
    return n;
  }
};

// The kind, name and serial differ from those of the mouse preset, and the capabilities are
// present but empty, so a test can tell for each field whether it came from the cache or from the
// device.
CachedEntry cached_entry(Clock::time_point recorded, std::uint8_t battery_index) {
  CachedEntry e;
  e.probe.probe.kind = DeviceKind::Trackball;
  e.probe.probe.marketing_name = "Cached Name";
  e.probe.probe.capabilities = core::config::Capabilities{};
  core::config::DeviceModelInfo model;
  model.serial_number = "CACHED01";
  e.probe.probe.model_info = model;
  e.probe.battery = BatterySource{BatterySource::Kind::Unified, battery_index};
  e.recorded = recorded;
  return e;
}

// A fresh entry costs one battery request and gives Refresh, a stale one is walked and gives
// Store. The limit lies between 29 and 31 seconds. An age of -60, as after the clock was set back,
// counts as fresh.
TEST(SlotProbe, FreshnessWindow) {
  struct Case {
    std::chrono::seconds age;  // negative: recorded in the future
    bool walked;
    CacheUpdate::Kind update;
  };
  for (const Case c : {Case{29s, false, CacheUpdate::Kind::Refresh}, Case{31s, true, CacheUpdate::Kind::Store},
                       Case{-60s, false, CacheUpdate::Kind::Refresh}}) {
    SlotBench b(emu::presets::mouse());
    const auto now = Clock::now();
    // The real index is needed: with a fresh entry the table is not walked, and the battery is
    // asked for at the index the entry remembers.
    const auto entry = cached_entry(now - c.age, *b.device->feature_index(emu::feature::kUnifiedBattery));
    // Opening the channel may have sent requests of its own, which would spoil the count of
    // exactly one below.
    b.device->clear_requests();
    const auto got = b.probe(kKey, &entry, true, now);
    EXPECT_EQ(got.update.kind, c.update) << c.age.count();
    // Requests to the feature set are the sign of a walk, as that is where the table is read from.
    EXPECT_EQ(b.requests_to(emu::feature::kFeatureSet) > 0, c.walked) << c.age.count();
    ASSERT_TRUE(got.probe.battery) << c.age.count();
    if (!c.walked) {
      EXPECT_EQ(b.device->requests().size(), 1u) << "one battery request only";
      EXPECT_EQ(got.probe.kind, DeviceKind::Trackball);
    } else {
      // A live walk's kind and name win over the cache's.
      EXPECT_EQ(got.probe.kind, DeviceKind::Mouse);
      EXPECT_EQ(got.update.entry.probe, got.probe);
    }
  }
}

// What a probe takes from the cache, and when its result may be stored. A feature the device lacks
// is a fact and can be stored with cached values filled in; a read that failed leaves the answer
// open, and is stored only if the cache can close the gap.
TEST(SlotProbe, MergeAndUpdateRules) {
  struct Case {
    const char* name;
    bool with_cache;
    bool with_key;
    bool live;
    // The spec is changed before the device is built, the faults are added after: their matches
    // are made by the device itself.
    std::function<void(emu::DeviceSpec&)> spec;
    std::function<void(emu::HidppDevice&)> faults;
    CacheUpdate::Kind update;
    std::function<void(const SlotProbe&)> check;
  };
  // A generic lambda, so that the one value fits both the spec and the faults column.
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"offline without cache", false, true, false, none, none, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_EQ(p.probe, hid::probe_cache::ProbedFeatures{}); }},
      {"device does not open: cached identity", true, true, true, none,
       [](emu::HidppDevice& d) { d.sleep(); }, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_EQ(p.probe.marketing_name, "Cached Name"); }},
      {"no type or name: taken from the cache", true, true, true,
       [](emu::DeviceSpec& s) {
         // Removes the feature, so the kind and name are absent without any read having failed.
         // That is why this case ends in Store.
         std::erase_if(s.features, [](const emu::Feature& f) { return f.id == emu::feature::kDeviceTypeAndName; });
       },
       none, CacheUpdate::Kind::Store,
       [](const SlotProbe& p) {
         EXPECT_EQ(p.probe.kind, DeviceKind::Trackball);
         EXPECT_EQ(p.probe.marketing_name, "Cached Name");
         EXPECT_TRUE(p.probe.capabilities->pointer);
       }},
      {"control listing failed: cached capabilities, nothing stored", true, true, true, none,
       [](emu::HidppDevice& d) {
         // Fails for good, not once, so a repeated read would not help. A walked mouse has the
         // pointer capability and the cached entry has not: false in the check shows that the
         // cached set was used whole.
         d.add_fault({.kind = emu::Fault::Kind::ErrorV20, .match = d.match(emu::feature::kReprogControls5, 1),
                      .code = emu::err20::kBusy, .count = -1});
       },
       CacheUpdate::Kind::None, [](const SlotProbe& p) { EXPECT_FALSE(p.probe.capabilities->pointer); }},
      {"no key: walked, never stored", false, false, true, none, none, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_TRUE(p.probe.capabilities); }},
      {"serial read failed, no cache: nothing stored", false, true, true,
       [](emu::DeviceSpec& s) { s.serial = "SERIAL"; },
       [](emu::HidppDevice& d) {
         // Without a cached serial the identity stays incomplete. Storing it would put a device
         // without its serial in the cache, where a fresh entry is used without a new walk.
         d.add_fault({.kind = emu::Fault::Kind::ErrorV20, .match = d.match(emu::feature::kDeviceInformation, 2),
                      .code = emu::err20::kBusy, .count = -1});
       },
       CacheUpdate::Kind::None, [](const SlotProbe& p) { EXPECT_TRUE(p.probe.identity_incomplete); }},
      {"serial read failed: the cached serial fills it", true, true, true,
       [](emu::DeviceSpec& s) { s.serial = "SERIAL"; },
       [](emu::HidppDevice& d) {
         // The same fault as in the case above, but the cached serial closes the gap: the flag is
         // cleared and the merged probe may be stored.
         d.add_fault({.kind = emu::Fault::Kind::ErrorV20, .match = d.match(emu::feature::kDeviceInformation, 2),
                      .code = emu::err20::kBusy, .count = -1});
       },
       CacheUpdate::Kind::Store,
       [](const SlotProbe& p) {
         EXPECT_FALSE(p.probe.identity_incomplete);
         EXPECT_EQ(p.probe.model_info->serial_number, "CACHED01");
       }},
  };
  for (const auto& c : cases) {
    auto spec = emu::presets::mouse();
    c.spec(spec);
    SlotBench b(spec);
    c.faults(*b.device);
    const auto now = Clock::now();
    // Five minutes is well past the freshness limit, so a live case cannot be answered from the
    // entry and has to try the device.
    const auto entry = cached_entry(now - 5min, 0);
    const auto got = b.probe(c.with_key ? std::optional(kKey) : std::nullopt, c.with_cache ? &entry : nullptr, c.live, now);
    EXPECT_EQ(got.update.kind, c.update) << c.name;
    c.check(got);
  }
}

// Root getFeature requests the device saw for `id`.
std::size_t root_lookups(const emu::HidppDevice& device, std::uint16_t id) {
  std::size_t n = 0;
  for (const auto& r : device.requests()) {
    // A lookup goes to index 0 with function 0 in the high half of the fourth byte; the low half
    // is the caller's tag and is ignored. The id follows with its high byte first: 0x1234 is
    // matched as 0x12, then 0x34.
    if (r.size() > 5 && r[2] == 0x00 && (r[3] >> 4) == 0 && r[4] == (id >> 8) && r[5] == (id & 0xFF)) ++n;
  }
  return n;
}

// A feature the walk found absent is absent: its lookups are answered from
// the walked table, as long as the table is the same device's. A feature
// the device has is still asked for.
TEST(SlotProbe, FeaturesTheWalkFoundAbsentAreNotAskedFor) {
  using hidpp::feature::FeatureId;
  // The emulated device stays the same throughout. It is the key alone that tells the probe
  // another device now sits in the slot.
  const ProbeCacheKey other{ProbeCacheKey::BoltUnit{0x55667788}};
  struct Case {
    const char* name;
    bool walked;
    // A later probe of the slot answered from the cache, under this key.
    std::optional<ProbeCacheKey> cached_as;
    bool asked;
  };
  // The last two rows differ only in the key of the second probe. With the walk's own key the
  // table still holds; with another key it describes a device that is gone, and answering from it
  // could deny a feature the new one has.
  const Case cases[] = {
      {"walked on this channel", true, std::nullopt, false},
      {"never walked", false, std::nullopt, true},
      {"the same device since, from the cache", true, kKey, false},
      {"another device in the slot since, from the cache", true, other, true},
  };
  const std::uint16_t absent[] = {emu::feature::kFnInversionMultiHost, emu::feature::kColorLedEffects,
                                  emu::feature::kSmartShift};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlotBench s(emu::presets::mouse());
    if (c.walked) {
      // Capabilities are present only if the walk went through, so this makes sure there is a
      // table to answer from.
      ASSERT_TRUE(s.probe(kKey, nullptr, true, Clock::now()).probe.capabilities);
    }
    if (c.cached_as) {
      // Recorded now, so the second probe is served from the cache. A stale entry would cause a
      // new walk, and with it a new table under the second key.
      const CachedEntry entry = cached_entry(Clock::now(), 1);
      (void)s.probe(c.cached_as, &entry, true, Clock::now());
    }
    // Drops the requests of the probes above, so that the counts below belong to the lookups
    // alone.
    s.device->clear_requests();
    auto device = s.bench.run(write::open_device(s.served.channel, 0xFF));
    ASSERT_TRUE(device);
    for (const std::uint16_t id : absent) {
      auto index = s.bench.run(write::ask_feature_index(*device, static_cast<FeatureId>(id)));
      // Two layers: the outer one says that the lookup worked, the inner one is empty because the
      // device lacks the feature. Both ways of answering have to look alike to the caller.
      ASSERT_TRUE(index) << id;
      EXPECT_FALSE(*index) << id;
      EXPECT_EQ(root_lookups(*s.device, id), c.asked ? 1u : 0u) << id;
    }
    // A feature the device has costs one request in all four cases, walked or not: the table
    // answers for absence only.
    auto wheel = s.bench.run(write::ask_feature_index(*device, FeatureId::HiResWheel));
    ASSERT_TRUE(wheel);
    EXPECT_EQ(*wheel, s.device->feature_index(emu::feature::kHiResWheel));
    EXPECT_EQ(root_lookups(*s.device, emu::feature::kHiResWheel), 1u);
  }
}

// Root answering otherwise than the walk: one of them took another
// program's reply, so the device is asked from then on.
TEST(SlotProbe, ARootLookupThatDisagreesWithTheWalkEndsItsAnswers) {
  using hidpp::feature::FeatureId;
  SlotBench s(emu::presets::mouse());
  ASSERT_TRUE(s.probe(kKey, nullptr, true, Clock::now()).probe.capabilities);
  // The match takes the high byte of the id and not the whole id, so it would hit other features
  // of that range too; the wheel is the first one asked for after it is set. The reply puts index
  // 0x30 where the walk found another.
  s.device->add_fault({.kind = emu::Fault::Kind::Replace,
                       .match = s.device->match(emu::feature::kRoot, 0, emu::feature::kHiResWheel >> 8),
                       .reply = emu::long_report({0x11, 0, 0, 0, 0x30, 0, 0})});
  s.device->clear_requests();
  auto device = s.bench.run(write::open_device(s.served.channel, 0xFF));
  ASSERT_TRUE(device);
  auto wheel = s.bench.run(write::ask_feature_index(*device, FeatureId::HiResWheel));
  ASSERT_TRUE(wheel);
  // Root's answer is passed on as it came and is not replaced by the walked index.
  EXPECT_EQ(*wheel, std::optional<std::uint8_t>(0x30));
  auto absent = s.bench.run(write::ask_feature_index(*device, FeatureId::FnInversionForMultiHostDevices));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // After an undisputed walk the same lookup costs no request, as the test above shows. One
  // request here means that the table was dropped.
  EXPECT_EQ(root_lookups(*s.device, emu::feature::kFnInversionMultiHost), 1u);
}

// A table that does not hold together even when walked again is never
// cached, nor answered from.
TEST(SlotProbe, ARefusedTableIsNeitherStoredNorAnsweredFrom) {
  SlotBench s(emu::presets::mouse());
  const auto table = s.device->feature_table();
  // Index 3 is spoiled with the id of table[2], so both have to exist.
  ASSERT_GT(table.size(), 3u);
  // The id now turns up twice in the table, which cannot be right. With a count of -1 the second
  // walk meets the same reply, so the repeat does not help.
  s.device->add_fault({.kind = emu::Fault::Kind::Replace,
                       .match = s.device->match(emu::feature::kFeatureSet, 1, 3),
                       .reply = emu::long_report({0x11, 0, 0, 0, static_cast<std::uint8_t>(table[2].id >> 8),
                                                  static_cast<std::uint8_t>(table[2].id & 0xFF), 0, 0}),
                       .count = -1});
  const SlotProbe probed = s.probe(kKey, nullptr, true, Clock::now());
  // Nothing is derived from the part of the table that was readable: capabilities are left out as
  // a whole.
  EXPECT_FALSE(probed.probe.capabilities);
  EXPECT_EQ(probed.update.kind, CacheUpdate::Kind::None);

  s.device->clear_requests();
  auto device = s.bench.run(write::open_device(s.served.channel, 0xFF));
  ASSERT_TRUE(device);
  auto index = s.bench.run(
      write::ask_feature_index(*device, static_cast<hidpp::feature::FeatureId>(emu::feature::kFnInversionMultiHost)));
  ASSERT_TRUE(index);
  EXPECT_FALSE(*index);
  // The answer is the same as from a good table, so the request count is what shows that the
  // device was asked.
  EXPECT_EQ(root_lookups(*s.device, emu::feature::kFnInversionMultiHost), 1u);
}

}  // namespace
}  // namespace quillfen::device::testing
