// Feature notification decoders: each kind's function and value rules and
// the bytes its event is built from.
#include <gtest/gtest.h>

#include "hidpp/feature/backlight.hpp"
#include "hidpp/feature/color_led_effects.hpp"
#include "hidpp/feature/crown.hpp"
#include "hidpp/feature/dual_platform.hpp"
#include "hidpp/feature/extended_dpi.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/illumination.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/rgb_effects_event.hpp"
#include "hidpp/feature/solar_keyboard_dashboard.hpp"
#include "hidpp/feature/thumbwheel.hpp"
#include "hidpp/feature/touch_mouse_raw_touch_points.hpp"
#include "hidpp/feature/touchpad_raw_xy.hpp"
#include "hidpp/feature/unified_battery.hpp"
#include "hidpp/feature/wireless_device_status.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace f = feature;

// A notification of device 2, feature 5, with report byte 3 = `fn_byte`.
HidppMessage long_note(std::uint8_t fn_byte, std::initializer_list<std::uint8_t> params) {
  // The report id is left out: device, feature and function bytes come first, then the parameters
  // from index 3. Those not given stay zero, and at most 16 fit, which the copy does not check.
  std::array<std::uint8_t, 19> b{0x02, 0x05, fn_byte};
  std::copy(params.begin(), params.end(), b.begin() + 3);
  return HidppMessage::make_long(b);
}
// Has room for three parameters only; decoders see zero for fields past them.
HidppMessage short_note(std::uint8_t fn_byte, std::initializer_list<std::uint8_t> params) {
  std::array<std::uint8_t, 6> b{0x02, 0x05, fn_byte};
  std::copy(params.begin(), params.end(), b.begin() + 3);
  return HidppMessage::make_short(b);
}

// An empty expected value means the decoder must refuse the report, not return a default event.
template <class E>
struct NoteCase {
  const char* name;
  HidppMessage report;
  std::optional<E> expected;
};

template <class E>
void check(std::optional<E> (*decode)(const HidppMessage&), std::initializer_list<NoteCase<E>> cases) {
  for (const auto& c : cases) EXPECT_EQ(decode(c.report), c.expected) << c.name;
}

TEST(FeatureEvents, UnifiedBattery) {
  using E = f::unified_battery::UnifiedBatteryEvent;
  // The event reorders the bytes to level, status, percentage: 0x37 is 55. Exactly one of the low
  // four level bits must be set, so 0x06, 0x00 and 0x10 each refuse the whole event. The function
  // is the high nibble, which makes 0x10 function 1.
  check<E>(&f::unified_battery::decode_event,
           {{"status", long_note(0x00, {0x37, 0x04, 0x01}), E{4, 1, 55}},
            {"short report", short_note(0x00, {0x37, 0x08, 0x00}), E{8, 0, 55}},
            {"two level bits", long_note(0x00, {0x37, 0x06, 0x01}), std::nullopt},
            {"level bit above 3", long_note(0x00, {0x37, 0x10, 0x01}), std::nullopt},
            {"no level bit", long_note(0x00, {0x37, 0x00, 0x01}), std::nullopt},
            {"charging status 8", long_note(0x00, {0x37, 0x04, 0x08}), std::nullopt},
            {"function 1", long_note(0x10, {0x37, 0x04, 0x01}), std::nullopt}});
}

TEST(FeatureEvents, HiResWheel) {
  using E = f::hires_wheel::HiResWheelEvent;
  // 0x13 splits into bit 4, giving 1, and the low nibble 3. The big-endian pair after it stays
  // unsigned, 0xFFFE rather than -2. The ratchet value is bit 0, so 0x02 gives 0.
  check<E>(&f::hires_wheel::decode_event,
           {{"movement", long_note(0x00, {0x13, 0xFF, 0xFE}), E{E::WheelMovement{1, 3, 0xFFFE}}},
            {"low resolution", short_note(0x00, {0x02, 0x00, 0x78}), E{E::WheelMovement{0, 2, 0x78}}},
            {"ratchet", long_note(0x10, {0x03}), E{E::RatchetSwitch{1}}},
            {"free", long_note(0x10, {0x02}), E{E::RatchetSwitch{0}}},
            {"function 2", long_note(0x20, {0x01}), std::nullopt}});
}

TEST(FeatureEvents, WirelessDeviceStatus) {
  using E = f::wireless_device_status::WirelessDeviceStatusBroadcast;
  check<E>(&f::wireless_device_status::decode_event,
           {{"reconnection", long_note(0x00, {0x01, 0x00, 0x07}), E{1, 0, 7}},
            {"function 1", long_note(0x10, {0x01, 0x00, 0x07}), std::nullopt}});
  // The raw bytes are stored and the accessors classify them: reason 7 has no name, so it becomes
  // Other, and the number survives in the formatted text.
  const E e{1, 0, 7};
  EXPECT_EQ(e.status(), E::Status::Reconnection);
  EXPECT_EQ(e.request(), E::Request::NoRequest);
  EXPECT_EQ(e.reason(), E::Reason::Other);
  EXPECT_EQ(fmt::format("{}", e),
            "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: Other(7) }");
  EXPECT_EQ(fmt::format("{}", E{0, 1, 1}),
            "WirelessDeviceStatusBroadcast { status: Unknown, request: SoftwareReconfigurationNeeded, reason: "
            "PowerSwitchActivated }");
  EXPECT_EQ(fmt::format("{}", E{9, 2, 0}),
            "WirelessDeviceStatusBroadcast { status: Other(9), request: Other(2), reason: Unknown }");
}

TEST(FeatureEvents, ReprogControls) {
  namespace rc = f::reprog_controls;
  using E = rc::ReprogControlsNotification;
  // The short report ends inside the second big-endian id, so 0x01 joins a zero to give 0x0100.
  // Raw xy is signed, turning 0xFFFE into -2, while the raw wheel keeps 0xFFFE and lists the low
  // nibble of 0x13 before bit 4.
  check<E>(&rc::decode_notification,
           {{"short diverted buttons", short_note(0x00, {0x00, 0xC3, 0x01}), E{rc::DivertedButtons{{0x00C3, 0x0100, 0, 0}}}},
            {"raw xy", long_note(0x10, {0xFF, 0xFE, 0x00, 0x05}), E{rc::RawXy{-2, 5}}},
            {"analytics", long_note(0x20, {0x00, 0xC3, 0x07, 0x12, 0x34, 0x09}), E{rc::AnalyticsReport{0xC3, 7, 0x1234, 9}}},
            {"function 3", long_note(0x30, {0x00, 0xC3}), std::nullopt},
            {"function 4", long_note(0x40, {0x13, 0xFF, 0xFE}), E{rc::RawWheel{3, 1, 0xFFFE}}},
            {"function 5", long_note(0x50, {0x13}), std::nullopt}});
}

TEST(FeatureEvents, ExtendedDpi) {
  using E = f::extended_dpi::DpiEvent;
  using F1 = E::Function1;
  // 0x06 0x40 is 1600. Level 4 empties only the level, and an unlisted state becomes Other;
  // neither refuses the report.
  check<E>(&f::extended_dpi::decode_event,
           {{"dpi change", long_note(0x00, {0x00, 0x06, 0x40, 0x03, 0x20, 0x02}), E{E::DpiChange{0, 1600, 800, 2}}},
            {"level 4 is none", long_note(0x00, {0x01, 0x06, 0x40, 0x00, 0x00, 0x04}),
             E{E::DpiChange{1, 1600, 0, std::nullopt}}},
            {"function 1", long_note(0x10, {0x07, 0x01, 0x12, 0x34, 0x56, 0x78}), E{F1{7, F1::State::One, 0x1234, 0x5678}}},
            {"function 1 other", long_note(0x10, {0x07, 0x05}), E{F1{7, F1::State::Other, 0, 0}}},
            {"function 2", long_note(0x20, {0x00}), std::nullopt}});
}

TEST(FeatureEvents, Backlight) {
  using E = f::backlight::BacklightEvent;
  // Parameters 2 and 3 lead the event and have separate limits: 5 and 6 pass, but 6 in the first
  // or 7 in the second refuses the report.
  check<E>(&f::backlight::decode_event,
           {{"fields", long_note(0x00, {0x0A, 0x0B, 0x05, 0x06}), E{5, 6, 0x0A, 0x0B}},
            {"p2 of 6", long_note(0x00, {0x0A, 0x0B, 0x06, 0x00}), std::nullopt},
            {"p3 of 7", long_note(0x00, {0x0A, 0x0B, 0x00, 0x07}), std::nullopt},
            {"function 1", long_note(0x10, {0x0A, 0x0B, 0x01, 0x01}), std::nullopt}});
}

TEST(FeatureEvents, DualPlatform) {
  using E = f::dual_platform::DualPlatformEvent;
  check<E>(&f::dual_platform::decode_event,
           {{"platform 1", long_note(0x00, {0x01}), E{1}},
            {"platform 2", long_note(0x00, {0x02}), std::nullopt},
            {"function 1", long_note(0x10, {0x00}), std::nullopt}});
}

TEST(FeatureEvents, TouchPoints) {
  namespace tp = f::touch_mouse_raw_touch_points;
  using E = tp::TouchPointsEvent;
  // points[1] stays unset, which means no touch and differs from a touch whose fields are all
  // zero.
  E first_only{E::Points{}};
  auto& points = std::get<E::Points>(first_only.value).points;
  // 0x12 and 0x45 are the high parts of x and y; 0x63 adds low nibble 3 to x and 6 to y. 0xCD
  // splits low nibble first.
  points[0] = tp::TouchPoint{0x123, 0x456, 0x0D, 0x0C};
  points[2] = tp::TouchPoint{0, 0, 0, 0};
  points[3] = tp::TouchPoint{0, 0, 0, 0};
  E short_points{E::Points{}};
  auto& sp = std::get<E::Points>(short_points.value).points;
  sp[0] = tp::TouchPoint{0x120, 0x340, 0, 0};  // c (p2) = 0, d beyond the report
  // Missing bytes read as zero, and a zero group is a present touch, so all four points exist.
  sp[1] = sp[2] = sp[3] = tp::TouchPoint{0, 0, 0, 0};
  check<E>(&tp::decode_event,
           {{"second point absent", long_note(0x00, {0x12, 0x45, 0x63, 0xCD, 0xFF, 0x01, 0x02, 0x03}), first_only},
            {"short report", short_note(0x00, {0x12, 0x34, 0x00}), short_points},
            {"function 1", long_note(0x10, {0x2A}), E{E::Function1{0x2A}}},
            {"function 2", long_note(0x20, {0x2A}), std::nullopt}});
}

TEST(FeatureEvents, TouchpadRawXy) {
  namespace t = f::touchpad_raw_xy;
  using E = t::TouchpadRawXyEvent;
  // Each coordinate pair has two extra bits on top: 0x83 0x45 gives 2 and 0x0345, 0xC1 0x67 gives
  // 3 and 0x0167. The byte closing a point keeps only its high nibble for it, 0x0A from 0xA4. The
  // low nibble of 0x5C is the 0x0C field, and the 4 in 0xA4 feeds the flags.
  const E expected{0x0102,
                   t::TouchpadPoint{0x0345, 0x0167, 2, 3, 0x08, 0x09, 0x0A},
                   t::TouchpadPoint{0x3F11, 0x0022, 0, 1, 0x33, 0x44, 0x05},
                   0x0C,
                   true,
                   false};
  check<E>(&t::decode_event,
           {{"two points", long_note(0x00, {0x01, 0x02, 0x83, 0x45, 0xC1, 0x67, 0x08, 0x09, 0xA4, 0x3F, 0x11, 0x40, 0x22,
                                            0x33, 0x44, 0x5C}),
             expected},
            {"function 1", long_note(0x10, {0x01}), std::nullopt}});
}

TEST(FeatureEvents, Crown) {
  using E = f::crown::CrownEvent;
  using f::BoundedByte;
  // Values beyond a field's limit are kept, not refused. The 16-bit number is read from parameters
  // 14 and 15, so the shorter second row expects 0 there.
  check<E>(&f::crown::decode_event,
           {{"in range", long_note(0x00, {3, 0xAA, 0xBB, 0, 1, 2, 5, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34}),
             E{{3}, 0xAA, 0xBB, {0}, {1}, {2}, {5}, 0x1234}},
            {"out of range is other", long_note(0x00, {4, 0, 0, 9, 4, 3, 6}), E{{4}, 0, 0, {9}, {4}, {3}, {6}, 0}},
            {"function 1", long_note(0x10, {0}), std::nullopt}});
  // Equality in the table compares values; here the fields must report for themselves that 4, 3
  // and 6 exceed their limits.
  const auto e = f::crown::decode_event(long_note(0x00, {4, 0, 0, 3, 0, 3, 6}));
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->byte0.is_other());
  EXPECT_EQ(e->byte3.value(), 3);
  EXPECT_TRUE(e->byte5.is_other());
  EXPECT_TRUE(e->byte6.is_other());
  EXPECT_EQ(fmt::format("{}", e->byte0), "Other(4)");
}

TEST(FeatureEvents, Thumbwheel) {
  using E = f::thumbwheel::ThumbwheelEvent;
  // The flags come from bits 1 to 3, so 0x01 leaves all three false. A 7 in parameter 4 is kept.
  check<E>(&f::thumbwheel::decode_event,
           {{"fields", long_note(0x00, {0xFF, 0xF0, 0x01, 0x02, 0x02, 0x0F}), E{0xFFF0, 0x0102, {2}, true, true, true}},
            {"bit 0 not read", long_note(0x00, {0, 0, 0, 0, 0x07, 0x01}), E{0, 0, {7}, false, false, false}},
            {"function 1", long_note(0x10, {0}), std::nullopt}});
}

TEST(FeatureEvents, SolarDashboard) {
  using E = f::solar_keyboard_dashboard::SolarDashboardEvent;
  // Functions 0 and 2 share a layout, so the event stores the function number first.
  check<E>(&f::solar_keyboard_dashboard::decode_event,
           {{"function 0", long_note(0x00, {0x40, 0x01, 0x2C}), E{0, 0x012C, 0x40}},
            {"function 2", long_note(0x20, {0x05, 0x00, 0x10}), E{2, 0x0010, 0x05}},
            {"function 3", long_note(0x30, {0x05}), std::nullopt}});
}

TEST(FeatureEvents, Illumination) {
  using E = f::illumination::IlluminationEvent;
  // Function 0 takes the low bit of 0x03. Functions 1 and 3 share Value and differ by the stored
  // number; 0x01 0x90 is 400.
  check<E>(&f::illumination::decode_event,
           {{"function 0", long_note(0x00, {0x03}), E{E::Function0{1}}},
            {"function 1", long_note(0x10, {0x01, 0x90}), E{E::Value{1, 400}}},
            {"function 3", long_note(0x30, {0x12, 0x34}), E{E::Value{3, 0x1234}}},
            {"function 4", long_note(0x40, {0x02, 0x00, 0x64}), E{E::Function4{{2}, 100}}},
            {"function 4 other", long_note(0x40, {0x03, 0x00, 0x64}), E{E::Function4{{3}, 100}}},
            {"function 5", long_note(0x50, {0x00}), std::nullopt}});
}

TEST(FeatureEvents, ColorLedEffects) {
  using E = f::color_led_effects::ColorLedEffectsEvent;
  check<E>(&f::color_led_effects::decode_event,
           {{"function 0", long_note(0x00, {0x07, 0x12, 0x34}), E{0x1234, 0x07}},
            {"function 1", long_note(0x10, {0x07, 0x12, 0x34}), std::nullopt}});
}

TEST(FeatureEvents, RgbEffects) {
  using E = f::rgb_effects::RgbEffectsEvent;
  using F2 = E::Function2;
  // The last byte of function 2 packs two fields: 0x07 gives 1 and, from its low two bits, 3. 0x0C
  // gives 2 although bits 2 and 3 are both set, so the first field is not those bits read as a
  // number.
  check<E>(&f::rgb_effects::decode_event,
           {{"function 0", long_note(0x00, {0x01, 0x02, 0x03}), E{E::Function0{1, 0x0203}}},
            {"function 1 other", long_note(0x10, {0x05}), E{E::State{{5}}}},
            {"function 2 kind 1",
             long_note(0x20, {1, 2, 3, 4, 10, 11, 12, 13, 14, 15, 16, 17, 0x07}),
             E{F2{1, {1, 2, 3, 4}, {10, 11, 12, 13, 14, 15, 16, 17}, 3}}},
            {"function 2 kind 2", long_note(0x20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0C}),
             E{F2{2, {}, {}, 0}}},
            {"function 3", long_note(0x30, {0}), std::nullopt}});
}

}  // namespace
}  // namespace quillfen::hidpp::testing
