/*
 * Tests the 0x8070 path, which writes one colour to each lighting zone of a keyboard. The path
 * asks the device for its zone count, turns it into a number of zones to write, and sends one
 * request per zone in rising order. The tests set the reported count or a fault on the emulated
 * device, run a transaction, and compare the coloured zones, the raw payloads and the log events.
 */
#include "device/write/lighting.hpp"

#include "device/write/lighting_fixture.hpp"

namespace quillfen::device::write::lighting {
namespace {

using namespace testing;
using E = DeviceError;
using hidpp::v20::ErrorCode;

constexpr const char* kFallback = "0x8070 reported zero zones; applying legacy 4-zone fallback";
constexpr const char* kCapped = "0x8070 zone count capped to legacy write limit";
constexpr const char* kDone = "set keyboard colour via typed 0x8070";

// A count of 0 is treated as four zones and a count above four is cut to four; anything between is
// used as it is. So 0 gives 4, 6 gives 4 and 3 gives 3, and only the first two log an extra event.
TEST(ColorLedZones, WritesAtMostTheLegacyFourZones) {
  struct Case {
    const char* name;
    std::uint8_t zone_count;
    std::uint8_t written;
    std::size_t fallback_events;
    std::size_t capped_events;
  };
  const Case cases[] = {
      {"zero zones", 0, 4, 1, 0},
      {"six zones", 6, 4, 0, 1},
      {"three zones", 3, 3, 0, 0},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    auto spec = keyboard({kColorLedEffects});
    spec.led_zone_count = c.zone_count;
    Lit k(spec);
    auto done = k.run();
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();

    std::map<std::uint8_t, emu::Rgb> expected;
    for (std::uint8_t z = 0; z < c.written; ++z) expected[z] = emu::Rgb{0x12, 0x34, 0x56};
    EXPECT_EQ(k.d.device->zone_colours(), expected) << c.name;
    EXPECT_EQ(cap.count(kFallback, kTarget), c.fallback_events) << c.name;
    EXPECT_EQ(cap.count(kCapped, kTarget), c.capped_events) << c.name;
    if (c.capped_events) {
      const auto ev = cap.find(kCapped, kTarget)[0];
      EXPECT_EQ(field(ev, "zone_count"), "6");
      EXPECT_EQ(field(ev, "capped_zone_count"), "4");
    }
    const auto events = cap.find(kDone, kTarget);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(field(events[0], "index"), "255") << c.name;
    // The event keeps the count as the device reported it, 0 or 6, next to the number written. The
    // colour is logged in decimal, so the green byte 0x34 reads 52.
    EXPECT_EQ(field(events[0], "zone_count"), std::to_string(c.zone_count)) << c.name;
    EXPECT_EQ(field(events[0], "zones_to_write"), std::to_string(c.written)) << c.name;
    EXPECT_EQ(field(events[0], "g"), "52") << c.name;
  }
}

TEST(ColorLedZones, ZoneWriteLayout) {
  Lit k(keyboard({kColorLedEffects}));
  ASSERT_TRUE(k.run().has_value());
  const auto writes = sent(k.d, kColorLedEffects, 3);
  ASSERT_EQ(writes.size(), 4u);
  // The payload is the zone, a 1 and the colour, filled with zeros to 16 bytes. With the four
  // header bytes that makes a 20-byte report, so it has to go out as a long one.
  std::vector<std::uint8_t> zone1{0x01, 0x01, 0x12, 0x34, 0x56};
  zone1.resize(16, 0x00);
  EXPECT_EQ(writes[1], zone1);
  EXPECT_EQ(k.d.device->requests().back()[0], emu::kLongId);
}

TEST(ColorLedZones, RefusedZoneEndsThePathWithoutUndoing) {
  log::ScopedCapture cap;
  Lit k(keyboard({kColorLedEffects}));
  emu::Fault f;
  f.kind = emu::Fault::Kind::RefuseV20;
  // The fault hits zone 2, the third write. The refused request still counts as sent, which gives
  // three requests but two coloured zones, and zone 3 is never tried.
  f.match = k.d.device->match(kColorLedEffects, 3, 2);
  f.code = emu::err20::kInvalidArgument;
  k.d.device->add_fault(f);
  auto done = k.run();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), DeviceError(E::HidppFeature{DeviceOperation::Lighting, kColorLedEffects,
                                                      ErrorCode::InvalidArgument}));
  EXPECT_EQ(k.d.device->zone_colours().size(), 2u);  // zones 0 and 1 stay lit
  EXPECT_EQ(sent(k.d, kColorLedEffects, 3).size(), 3u);
  EXPECT_EQ(cap.count(kDone, kTarget), 0u);
}

}  // namespace
}  // namespace quillfen::device::write::lighting
