// The cached slot probe: freshness window, battery-only refresh, merge with
// the cache and the update it hands back.
#include <gtest/gtest.h>

#include "device/inventory/cache.hpp"
#include "device/inventory/probe/support.hpp"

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

const ProbeCacheKey kKey{ProbeCacheKey::BoltUnit{0x44332211}};

struct SlotBench {
  ProbeBench bench;
  std::shared_ptr<emu::HidppDevice> device;
  Served served;
  explicit SlotBench(emu::DeviceSpec spec) : device(emu::HidppDevice::direct(std::move(spec))), served(bench.serve(device)) {}

  SlotProbe probe(std::optional<ProbeCacheKey> key, const CachedEntry* cached, bool live, Clock::time_point now) {
    return bench.run(probe_slot(key, now, served.channel, 0xFF, cached, nullptr, live));
  }
  // Requests the device saw for one feature.
  std::size_t requests_to(std::uint16_t feature) const {
    const auto index = device->feature_index(feature);
    std::size_t n = 0;
    for (const auto& r : device->requests())
      if (index && r.size() > 2 && r[2] == *index) ++n;
    return n;
  }
};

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
    const auto entry = cached_entry(now - c.age, *b.device->feature_index(emu::feature::kUnifiedBattery));
    b.device->clear_requests();
    const auto got = b.probe(kKey, &entry, true, now);
    EXPECT_EQ(got.update.kind, c.update) << c.age.count();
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

TEST(SlotProbe, MergeAndUpdateRules) {
  struct Case {
    const char* name;
    bool with_cache;
    bool with_key;
    bool live;
    std::function<void(emu::DeviceSpec&)> spec;
    std::function<void(emu::HidppDevice&)> faults;
    CacheUpdate::Kind update;
    std::function<void(const SlotProbe&)> check;
  };
  const auto none = [](auto&) {};
  const Case cases[] = {
      {"offline without cache", false, true, false, none, none, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_EQ(p.probe, hid::probe_cache::ProbedFeatures{}); }},
      {"device does not open: cached identity", true, true, true, none,
       [](emu::HidppDevice& d) { d.sleep(); }, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_EQ(p.probe.marketing_name, "Cached Name"); }},
      {"no type or name: taken from the cache", true, true, true,
       [](emu::DeviceSpec& s) {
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
         d.add_fault({.kind = emu::Fault::Kind::ErrorV20, .match = d.match(emu::feature::kReprogControls5, 1),
                      .code = emu::err20::kBusy, .count = -1});
       },
       CacheUpdate::Kind::None, [](const SlotProbe& p) { EXPECT_FALSE(p.probe.capabilities->pointer); }},
      {"no key: walked, never stored", false, false, true, none, none, CacheUpdate::Kind::None,
       [](const SlotProbe& p) { EXPECT_TRUE(p.probe.capabilities); }},
      {"serial read failed, no cache: nothing stored", false, true, true,
       [](emu::DeviceSpec& s) { s.serial = "SERIAL"; },
       [](emu::HidppDevice& d) {
         d.add_fault({.kind = emu::Fault::Kind::ErrorV20, .match = d.match(emu::feature::kDeviceInformation, 2),
                      .code = emu::err20::kBusy, .count = -1});
       },
       CacheUpdate::Kind::None, [](const SlotProbe& p) { EXPECT_TRUE(p.probe.identity_incomplete); }},
      {"serial read failed: the cached serial fills it", true, true, true,
       [](emu::DeviceSpec& s) { s.serial = "SERIAL"; },
       [](emu::HidppDevice& d) {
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
    const auto entry = cached_entry(now - 5min, 0);
    const auto got = b.probe(c.with_key ? std::optional(kKey) : std::nullopt, c.with_cache ? &entry : nullptr, c.live, now);
    EXPECT_EQ(got.update.kind, c.update) << c.name;
    c.check(got);
  }
}

}  // namespace
}  // namespace quillfen::device::testing
