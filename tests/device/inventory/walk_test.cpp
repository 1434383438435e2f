// The feature walk and the battery read against emulated devices.
#include <gtest/gtest.h>

#include "device/inventory/features.hpp"
#include "device/inventory/mappings.hpp"
#include "device/inventory/probe/support.hpp"
#include "kit/log_text.hpp"
#include "log/capture.hpp"

namespace quillfen::device::testing {
namespace {

using inventory::features::walk_features;
using inventory::features::WalkResult;
using inventory::features::WalkTimings;
using inventory::mappings::BatteryReading;
using hid::probe_cache::BatteryInfo;
using hid::probe_cache::BatteryLevel;
using hid::probe_cache::BatterySource;
using hid::probe_cache::ChargingStatus;
using core::config::DeviceKind;

// Log lookups pass this target so that a matching message from another component does not count.
constexpr std::string_view kFeaturesTarget = "quillfen_device::inventory::features";

// Shortens only the enumeration race, so that the tests that drop replies wait out 400 ms
// attempts; the other timings keep their defaults.
WalkTimings quick() {
  WalkTimings t;
  t.enumeration.attempt = 400ms;
  t.enumeration.pause = 10ms;
  return t;
}

// Walks the device served on the channel. 0xFF is the HID++ device index that addresses a directly
// connected device rather than a receiver's slot.
WalkResult walk(ProbeBench& b, const Served& s) {
  return b.run(walk_features(nullptr, s.channel, 0xFF, quick()));
}

TEST(FeatureWalk, LearnsTheWholeMouse) {
  ProbeBench b;
  auto spec = emu::presets::mouse();
  // The two leading spaces are padding that the walk must strip before it reports the serial.
  spec.serial = "  1234ABCD\0\0";
  auto s = b.serve(emu::HidppDevice::direct(spec));
  const auto r = walk(b, s);
  const auto& p = r.probe;
  ASSERT_TRUE(p.capabilities);
  EXPECT_TRUE(p.capabilities->pointer);
  EXPECT_TRUE(p.capabilities->buttons);
  EXPECT_TRUE(p.capabilities->hires_wheel);
  EXPECT_FALSE(p.capabilities_incomplete);
  EXPECT_FALSE(p.identity_incomplete);
  EXPECT_EQ(p.kind, DeviceKind::Mouse);
  EXPECT_EQ(p.marketing_name, spec.name);
  ASSERT_TRUE(p.model_info);
  EXPECT_EQ(p.model_info->unit_id, spec.unit_id);
  EXPECT_EQ(p.model_info->serial_number, "1234ABCD");
  // The walk only finds out where the battery can be read. The charge itself comes from
  // read_battery, so the probe's battery stays empty here.
  EXPECT_FALSE(p.battery);
  ASSERT_TRUE(r.battery);
  EXPECT_EQ(r.battery->kind, BatterySource::Kind::Unified);
  // Battery events arrive under a feature index, so the index kept for events has to be the one
  // the battery source was found at.
  EXPECT_EQ(r.events.unified_battery, r.battery->index);
}

// The source is chosen by rank of feature id, not by position in the table: 0x1004 wins over
// 0x1000 in either order, and 0x1001 wins over 0x1F20 although it is listed second.
TEST(FeatureWalk, BatterySourceByFeaturePriority) {
  using Kind = BatterySource::Kind;
  struct Case {
    std::vector<std::uint16_t> ids;
    // Empty when none of the listed features can give a battery reading.
    std::optional<Kind> expected;
  };
  const Case cases[] = {
      {{0x1000, 0x1004}, Kind::Unified},
      {{0x1004, 0x1000}, Kind::Unified},
      {{0x1F20, 0x1001}, Kind::Voltage},
      {{0x1F20}, Kind::Adc},
      {{0x2201}, std::nullopt},
  };
  for (const auto& c : cases) {
    ProbeBench b;
    emu::DeviceSpec spec;
    for (auto id : c.ids) spec.features.push_back({id, 0, 0});
    auto s = b.serve(emu::HidppDevice::direct(spec));
    const auto r = walk(b, s);
    // Stops the test when presence differs, so that the dereference below only happens on a
    // battery that was found.
    ASSERT_EQ(r.battery.has_value(), c.expected.has_value()) << c.ids.front();
    if (c.expected) {
      EXPECT_EQ(r.battery->kind, *c.expected);
    }
  }
}

// A sleeping device's table entry: re-asked on a short race, given up after
// the fourth attempt, and taken when it answers in time.
TEST(FeatureWalk, TableEntryReaskedWhileLost) {
  struct Case {
    int drops;
    bool complete;
  };
  // Four drops use up all the attempts and the table is lost. Two drops leave the third attempt to
  // be answered, and the walk goes on as if nothing had happened.
  for (const Case c : {Case{4, false}, Case{2, true}}) {
    log::ScopedCapture capture;
    ProbeBench b;
    auto dev = emu::HidppDevice::direct(emu::presets::mouse());
    auto s = b.serve(dev);
    // Matches only the FeatureSet request (function 1) for entry 3. Root and the entries before it
    // answer normally, so the loss falls in the middle of the table.
    dev->add_fault({.kind = emu::Fault::Kind::Drop, .match = dev->match(emu::feature::kFeatureSet, 1, 3), .count = c.drops});
    const auto r = walk(b, s);
    // One message per lost read, the last one included: four drops give four messages even though
    // no fifth request follows.
    EXPECT_EQ(capture.count("feature-table read timed out — re-asking", "hidpp::device"), std::size_t(c.drops));
    const auto failed = capture.find("enumerate_features failed", kFeaturesTarget);
    if (c.complete) {
      EXPECT_TRUE(r.probe.capabilities);
      EXPECT_TRUE(failed.empty());
    } else {
      // A table with a missing entry is not reported in part. The whole result must equal a
      // default one, so no capability can be derived from half a table.
      EXPECT_EQ(r, WalkResult{});
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(log::to_text(*failed[0].field("error")), "Channel(Timeout)");
    }
  }
}

// Another program's reply taken for one of ours spoils the table: one
// feature at two indices, or FeatureSet's own entry naming another
// feature. Such a table is walked once more; spoilt again, it is no table.
TEST(FeatureWalk, TableThatDoesNotHoldTogetherIsWalkedOnceMore) {
  constexpr std::string_view kSpoilt = "walked feature table does not hold together";
  struct Case {
    const char* name;
    std::uint8_t entry;  // the feature index whose answer is replaced
    // The feature id the replaced answer names (0: that of the entry before).
    std::uint16_t answered_id;
    // How many answers are replaced; -1 replaces every matching one, so the second walk is spoilt
    // as well.
    int count;
    std::string_view fault;
  };
  // With entry 3 and id 0, entry 3 answers with the id of entry 2, so one feature shows up at two
  // indices. Entry 1 is FeatureSet's own place in the table, so an answer of 0x1234 there
  // contradicts what Root said.
  const Case cases[] = {
      {"a feature at two indices, once", 3, 0, 1, "one feature at two indices"},
      {"FeatureSet's entry names another feature, once", 1, 0x1234, 1,
       "FeatureSet listed where Root did not place it"},
      {"a feature at two indices on every walk", 3, 0, -1, "one feature at two indices"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    ProbeBench b;
    auto dev = emu::HidppDevice::direct(emu::presets::mouse());
    auto s = b.serve(dev);
    const auto table = dev->feature_table();
    // The table holds Root at index 0, so its positions equal feature indices: for entry 3 this
    // takes table[2].
    const std::uint16_t id = c.answered_id ? c.answered_id : table[c.entry - 1].id;
    // The id is sent high byte first in the first two payload bytes after the four-byte header, so
    // 0x1234 goes out as 0x12, 0x34.
    dev->add_fault({.kind = emu::Fault::Kind::Replace,
                    .match = dev->match(emu::feature::kFeatureSet, 1, c.entry),
                    .reply = emu::long_report({0x11, 0, 0, 0, static_cast<std::uint8_t>(id >> 8),
                                               static_cast<std::uint8_t>(id & 0xFF), 0, 0}),
                    .count = c.count});
    const auto r = walk(b, s);
    const auto spoilt = capture.find(kSpoilt, kFeaturesTarget);
    const auto failed = capture.find("enumerate_features failed", kFeaturesTarget);
    // The first event is indexed below, so an empty capture has to stop the test here; the
    // captured log is printed to show what happened instead.
    ASSERT_FALSE(spoilt.empty()) << kit::events_text(capture);
    EXPECT_EQ(log::to_text(*spoilt[0].field("fault")), c.fault);
    // With a single bad answer the second walk sees the true table, and its result must show no
    // trace of the first.
    if (c.count == 1) {
      EXPECT_EQ(spoilt.size(), 1u);
      ASSERT_TRUE(r.probe.capabilities);
      std::vector<std::uint16_t> ids;
      // Starts at 1 because table_ids does not list Root, which sits at index 0.
      for (std::size_t i = 1; i < table.size(); ++i) ids.push_back(table[i].id);
      EXPECT_EQ(r.table_ids, ids);
      EXPECT_TRUE(failed.empty());
    } else {
      // Two walks, two complaints and then an end: a device that answers wrongly each time cannot
      // keep the walk looping.
      EXPECT_EQ(spoilt.size(), 2u);
      EXPECT_EQ(r, WalkResult{});
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(log::to_text(*failed[0].field("error")), "UnsupportedResponse");
    }
  }
}

// An error reply is an answer, not a lost one, so the entry is not asked for again. The walk ends
// with an empty result, as it does after a timeout, but the logged error names the feature error
// instead of the channel's.
TEST(FeatureWalk, HidppErrorForAnEntryEndsTheTableAtOnce) {
  log::ScopedCapture capture;
  ProbeBench b;
  auto dev = emu::HidppDevice::direct(emu::presets::mouse());
  auto s = b.serve(dev);
  dev->add_fault({.kind = emu::Fault::Kind::ErrorV20,
                  .match = dev->match(emu::feature::kFeatureSet, 1, 2),
                  .code = emu::err20::kBusy});
  dev->clear_requests();
  const auto r = walk(b, s);
  EXPECT_EQ(r, WalkResult{});
  // Counted without a target, so a re-ask logged from any component would fail the test.
  EXPECT_EQ(capture.count("feature-table read timed out — re-asking"), 0u);
  const auto failed = capture.find("enumerate_features failed", kFeaturesTarget);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(log::to_text(*failed[0].field("error")), "Feature(Busy)");
}

// Names gathered over their chunks: a character split between two replies
// still makes a valid name; padding goes; text that is not UTF-8 does not.
TEST(FeatureWalk, NameOverChunks) {
  struct Case {
    std::string name;
    std::optional<emu::Report> chunk;  // replaces every name chunk
    std::optional<std::string> expected;
  };
  // A long report has 20 bytes, 4 of them header, which leaves 16 for the name. The first chunk
  // therefore ends in 0xC3 and the second starts with 0xA9; neither is valid UTF-8 alone, so the
  // chunks must be joined before they are checked.
  const std::string split = std::string(15, 'a') + "\xC3\xA9" + "bc";  // é across offsets 15 and 16
  // A name of only spaces trims to nothing and is reported as absent. In the last row the byte
  // 0xFF, which cannot occur in UTF-8, makes the whole name unusable rather than being replaced.
  const Case cases[] = {
      {"MX Master 3S Wireless", std::nullopt, "MX Master 3S Wireless"},
      {split, std::nullopt, split},
      {"  ", std::nullopt, std::nullopt},
      {"Bad", emu::long_report({0x11, 0, 0, 0, 'B', 0xFF, 'd'}), std::nullopt},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    ProbeBench b;
    auto spec = emu::presets::mouse();
    spec.name = c.name;
    auto dev = emu::HidppDevice::direct(spec);
    auto s = b.serve(dev);
    if (c.chunk) {
      // Only function 1, the chunk read, is replaced. The length is read by another function and
      // still comes from spec.name.
      dev->add_fault({.kind = emu::Fault::Kind::Replace,
                      .match = dev->match(emu::feature::kDeviceTypeAndName, 1),
                      .reply = *c.chunk,
                      .count = -1});
    }
    const auto r = walk(b, s);
    EXPECT_EQ(r.probe.marketing_name, c.expected) << c.name;
    // A blank name is missing but not a failure, so only the row with the bad chunk may log one.
    EXPECT_EQ(capture.count("DeviceName read failed", kFeaturesTarget), c.chunk ? 1u : 0u);
  }
}

TEST(FeatureWalk, SerialAndTypeFailures) {
  struct Case {
    std::string serial;
    std::optional<std::uint8_t> type_reply;  // a replaced DeviceType answer
    std::optional<std::string> serial_expected;
    bool identity_incomplete;
    std::optional<DeviceKind> kind;
  };
  // A serial of only NULs or only spaces counts as having none, which leaves the identity
  // complete. Type 9 is accepted and maps to Unknown, while 20 cannot be decoded: the kind stays
  // empty and the failure is logged, yet the identity is still not marked incomplete.
  const Case cases[] = {
      {std::string(12, '\0'), std::nullopt, std::nullopt, false, DeviceKind::Mouse},
      {std::string(12, ' '), std::nullopt, std::nullopt, false, DeviceKind::Mouse},
      {"1234ABCD", 9, "1234ABCD", false, DeviceKind::Unknown},
      {"1234ABCD", 20, "1234ABCD", false, std::nullopt},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    ProbeBench b;
    auto spec = emu::presets::mouse();
    spec.serial = c.serial;
    auto dev = emu::HidppDevice::direct(spec);
    auto s = b.serve(dev);
    if (c.type_reply) {
      // Function 2 is the type read. The name is read through other functions of the same feature,
      // so it is not touched by this fault.
      dev->add_fault({.kind = emu::Fault::Kind::Replace,
                      .match = dev->match(emu::feature::kDeviceTypeAndName, 2),
                      .reply = emu::long_report({0x11, 0, 0, 0, *c.type_reply}),
                      .count = -1});
    }
    const auto r = walk(b, s);
    ASSERT_TRUE(r.probe.model_info);
    EXPECT_EQ(r.probe.model_info->serial_number, c.serial_expected);
    EXPECT_EQ(r.probe.identity_incomplete, c.identity_incomplete);
    EXPECT_EQ(r.probe.kind, c.kind);
    // An empty kind and a logged failure go together; Unknown is a successful read and logs
    // nothing.
    EXPECT_EQ(capture.count("DeviceType read failed"), c.kind ? 0u : 1u);
    // A type that cannot be decoded must not cost the name, although both come from one feature.
    EXPECT_EQ(r.probe.marketing_name, spec.name);
  }
}

TEST(FeatureWalk, ControlsAndGestures) {
  struct Case {
    std::vector<std::uint16_t> extra;
    std::vector<emu::Control> controls;
    std::vector<std::uint16_t> gestures;
    bool haptic_panel, dpi_gestures, thumbwheel;
  };
  // Counts as a haptic panel only when the device also has feature 0x19B0; the first two rows
  // differ in nothing else.
  const emu::Control panel{0x01A0, 0, emu::kDivertable};
  // Can report raw XY movement as well as be diverted, and gives dpi_gestures. The control below
  // can only be diverted and does not.
  const emu::Control gesture_raw{0x00C4, 0, emu::kDivertable, emu::kRawXyCapable};
  const emu::Control gesture_plain{0x00ED, 0, emu::kDivertable};
  // The last two rows share gesture 0x802E, so it is not enough by itself: the thumbwheel follows
  // from 0x0205 and is absent with 0x0100.
  const Case cases[] = {
      {{0x1B04, 0x19B0}, {panel}, {}, true, false, false},
      {{0x1B04}, {panel}, {}, false, false, false},
      {{0x1B04}, {gesture_raw}, {}, false, true, false},
      {{0x1B04}, {gesture_plain}, {}, false, false, false},
      {{0x6501}, {}, {0x0205, 0x802E}, false, false, true},
      {{0x6501}, {}, {0x0100, 0x802E}, false, false, false},
  };
  for (const auto& c : cases) {
    ProbeBench b;
    emu::DeviceSpec spec;
    for (auto id : c.extra) spec.features.push_back({id, 0, 0});
    spec.controls = c.controls;
    spec.gestures = c.gestures;
    auto s = b.serve(emu::HidppDevice::direct(spec));
    const auto r = walk(b, s);
    // Even a device with one or two features yields capabilities; emptiness is kept for a table
    // that could not be read.
    ASSERT_TRUE(r.probe.capabilities);
    EXPECT_EQ(r.probe.capabilities->haptic_panel, c.haptic_panel);
    EXPECT_EQ(r.probe.capabilities->dpi_gestures, c.dpi_gestures);
    EXPECT_EQ(r.probe.capabilities->thumbwheel, c.thumbwheel);
  }
}

// A failure after the feature table is known does not throw the result away. The capabilities are
// still reported, but flagged, so that a caller can tell a control that is absent from one that
// could not be listed.
TEST(FeatureWalk, FailedControlListingMarksCapabilitiesIncomplete) {
  ProbeBench b;
  auto dev = emu::HidppDevice::direct(emu::presets::mouse());
  auto s = b.serve(dev);
  dev->add_fault({.kind = emu::Fault::Kind::ErrorV20,
                  .match = dev->match(emu::feature::kReprogControls5, 1),
                  .code = emu::err20::kBusy,
                  .count = -1});
  const auto r = walk(b, s);
  ASSERT_TRUE(r.probe.capabilities);
  EXPECT_TRUE(r.probe.capabilities_incomplete);
}

TEST(Voltage, Curve) {
  using inventory::mappings::voltage_to_percent;
  // The curve is flat at both ends, 100 from 4185 mV up and 0 from 3500 mV down, and not a
  // straight line between them: a line would put 3900 mV at about 58 and 3600 mV at about 15, not
  // at 67 and 3.
  const std::pair<std::uint16_t, std::uint8_t> cases[] = {{4200, 100}, {4186, 100}, {4185, 100}, {3900, 67},
                                                          {3600, 3},   {3500, 0},   {3499, 0},   {0, 0}};
  for (auto [mv, pct] : cases) EXPECT_EQ(voltage_to_percent(mv), pct) << mv;
}

TEST(BatteryRead, EachSourceWithFallback) {
  using Kind = BatterySource::Kind;
  struct Case {
    std::uint16_t feature;
    Kind kind;
    emu::Battery battery;
    // The earlier reading to fall back on; when empty, read_battery is given a null pointer
    // instead of a cached probe.
    std::optional<BatteryInfo> cached;
    // The flag beside the reading is true only in the Adc row with clear flags, where the cached
    // reading is not used either.
    BatteryReading expected;
  };
  // Differs from what the emulated devices report in percent and level, so the expected values
  // show which fields came from the cache.
  const BatteryInfo low40{40, BatteryLevel::Low, ChargingStatus::Discharging};
  // Level bits 0x04 name one level, while 0x06 sets two bits and 0x00 none, so both fall back to
  // the cached reading, if there is one. A legacy 0 percent while charging keeps the cached
  // percent and level but takes the new status. For voltage, 0x20 forces Critical although 3900 mV
  // still gives 67, and 0x80 alone means charging, when the voltage is not turned into a
  // percentage: 0 and Unknown. Adc flags 0x05 keep the cached reading.
  const Case cases[] = {
      {0x1004, Kind::Unified, {.percent = 55, .level_bits = 0x04, .charging = 1},
       std::nullopt, {BatteryInfo{55, BatteryLevel::Good, ChargingStatus::Charging}, false}},
      {0x1004, Kind::Unified, {.percent = 55, .level_bits = 0x06}, low40, {low40, false}},
      {0x1004, Kind::Unified, {.percent = 55, .level_bits = 0x00}, std::nullopt, {std::nullopt, false}},
      {0x1000, Kind::Legacy, {.percent = 0, .charging = 1}, low40,
       {BatteryInfo{40, BatteryLevel::Low, ChargingStatus::Charging}, false}},
      {0x1001, Kind::Voltage, {.millivolts = 3900, .voltage_flags = 0x00}, std::nullopt,
       {BatteryInfo{67, BatteryLevel::Good, ChargingStatus::Discharging}, false}},
      {0x1001, Kind::Voltage, {.millivolts = 3900, .voltage_flags = 0x20}, std::nullopt,
       {BatteryInfo{67, BatteryLevel::Critical, ChargingStatus::Discharging}, false}},
      {0x1001, Kind::Voltage, {.millivolts = 4200, .voltage_flags = 0x81}, std::nullopt,
       {BatteryInfo{100, BatteryLevel::Full, ChargingStatus::Full}, false}},
      {0x1001, Kind::Voltage, {.millivolts = 3900, .voltage_flags = 0x80}, std::nullopt,
       {BatteryInfo{0, BatteryLevel::Unknown, ChargingStatus::Charging}, false}},
      {0x1F20, Kind::Adc, {.millivolts = 3900, .adc_flags = 0x00}, low40, {std::nullopt, true}},
      {0x1F20, Kind::Adc, {.millivolts = 3900, .adc_flags = 0x05}, low40, {low40, false}},
  };
  for (const auto& c : cases) {
    ProbeBench b;
    emu::DeviceSpec spec;
    spec.features = {{c.feature, 0, 0}};
    spec.battery = c.battery;
    auto dev = emu::HidppDevice::direct(spec);
    auto s = b.serve(dev);
    inventory::CachedProbe cached;
    cached.probe.battery = c.cached;
    // Reads address a feature by its index in this device's table, not by its id. The lookup can
    // be dereferenced because the spec above lists the feature.
    const auto got = b.run(inventory::mappings::read_battery(c.cached ? &cached : nullptr, s.channel, 0xFF, c.kind,
                                                             *dev->feature_index(c.feature)));
    // The cast makes the percent print as a number; an 8-bit value would be streamed as a
    // character.
    EXPECT_EQ(got, c.expected) << c.feature << " " << int(c.battery.percent);
  }
}

}  // namespace
}  // namespace quillfen::device::testing
