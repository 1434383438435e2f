// Control, wheel and haptic feature calls and their pure checks.
#include <gtest/gtest.h>

#include "direct.hpp"
#include "hidpp/feature/haptic_feedback.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/smartshift.hpp"
#include "hidpp/feature/unified_battery.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace rc = feature::reprog_controls;
namespace hw = feature::hires_wheel;

TEST(ReprogControls, ControlInfoFromTheDevice) {
  auto spec = spec_with({emu::feature::kReprogControls5});
  // The two structs order their fields differently: the 0x05 that stands fourth in the second
  // control comes back as the last field of ControlInfo, after 3, 1 and 1.
  spec.controls = {emu::Control{0x0050, 0x0038, 0x00, 0, 0, 0, 0},
                   emu::Control{0x00C3, 0x00A9, 0x30, 0x05, 0x03, 0x01, 0x01}};
  Direct d(spec);
  auto handle = d.handle(emu::feature::kReprogControls5);

  auto count = d.run(rc::get_count(handle));
  ASSERT_TRUE(count.has_value()) << count.error().debug();
  EXPECT_EQ(*count, 2);

  // Control indexes start at 0, so 1 asks for the second of the two controls.
  auto info = d.run(rc::get_control_info(handle, 1));
  ASSERT_TRUE(info.has_value()) << info.error().debug();
  // The flags 0x30 have two bits set, and divertable() and analytics() must both be true for them.
  EXPECT_EQ(*info, (rc::ControlInfo{0x00C3, 0x00A9, 0x30, 3, 1, 1, 5}));
  EXPECT_TRUE(info->divertable());
  EXPECT_TRUE(info->analytics());

  // The control-info request is a long report with the index first.
  const auto sent = d.device->requests().back();
  ASSERT_EQ(sent.size(), emu::kLongLen);
  EXPECT_EQ(sent[0], emu::kLongId);
  // The high nibble of byte 3 is the function number; the low nibble holds the software id and is
  // shifted out.
  EXPECT_EQ(sent[3] >> 4, 1);
  EXPECT_EQ(sent[4], 1);
}

TEST(ReprogControls, ShortControlInfoReplyReadsZerosPastTheTaskHighByte) {
  Direct d(spec_with({emu::feature::kReprogControls5}));
  // A short report has three parameter bytes, here 00 C3 12. They fill the control id 0x00C3 and
  // the high byte of the task id, which reads as 0x1200 because the missing low byte counts as 0.
  d.fault(emu::Fault::Kind::Replace, emu::feature::kReprogControls5, 1,
          emu::short_report({0x10, 0, 0, 0, 0x00, 0xC3, 0x12}));
  auto info = d.run(rc::get_control_info(d.handle(emu::feature::kReprogControls5), 0));
  ASSERT_TRUE(info.has_value()) << info.error().debug();
  EXPECT_EQ(*info, (rc::ControlInfo{0x00C3, 0x1200, 0, 0, 0, 0, 0}));
}

TEST(ReprogControls, ErrorsPassThrough) {
  Direct d(spec_with({emu::feature::kReprogControls5}));
  // The emulated device refuses the index with a feature error, and the call must hand that error
  // on unchanged.
  auto info = d.run(rc::get_control_info(d.handle(emu::feature::kReprogControls5), 9));  // no such control
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().debug(), "Feature(InvalidArgument)");
}

// An empty expected value means that the message must not be decoded as an event.
struct EventCase {
  const char* name;
  HidppMessage message;
  std::optional<rc::ReprogControlsEvent> expected;
};

TEST(ReprogControls, DecodeEvent) {
  using E = rc::ReprogControlsEvent;
  // The high nibble of byte 3 selects the event: 0 buttons, 1 raw xy, 2 analytics, 4 raw wheel.
  // The low nibble must be 0, since a software id marks the reply to a request. Numbers are
  // big-endian: FF FE is -2 in raw xy but stays 0xFFFE in raw wheel, whose byte 0x13 splits into 3
  // and 1. In the short button report the lone 0x01 has no partner byte and is dropped, unlike the
  // half task id in the control info reply.
  const EventCase cases[] = {
      {"diverted buttons", message_of({0x11, 0x02, 0x05, 0x00, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       E{rc::DivertedButtons{{0x00C3, 0, 0, 0}}}},
      {"four buttons", message_of({0x11, 0x02, 0x05, 0x00, 0x00, 0x52, 0x00, 0x53, 0x00, 0xC3, 0x00, 0xC4, 0, 0, 0, 0, 0, 0, 0, 0}),
       E{rc::DivertedButtons{{0x52, 0x53, 0xC3, 0xC4}}}},
      {"short report", message_of({0x10, 0x02, 0x05, 0x00, 0x00, 0xC3, 0x01}), E{rc::DivertedButtons{{0x00C3, 0, 0, 0}}}},
      {"software id", message_of({0x11, 0x02, 0x05, 0x03, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"other device", message_of({0x11, 0x01, 0x05, 0x00, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"other feature", message_of({0x11, 0x02, 0x06, 0x00, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"raw xy", message_of({0x11, 0x02, 0x05, 0x10, 0xFF, 0xFE, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       E{rc::RawXy{-2, 5}}},
      {"analytics",
       message_of({0x11, 0x02, 0x05, 0x20, 0x00, 0xC3, 0x01, 0x00, 0xC4, 0x02, 0x00, 0x50, 0x03, 0x00, 0x51, 0x04, 0x00,
                   0x52, 0x05, 0}),
       E{rc::Analytics{{{{0xC3, 1}, {0xC4, 2}, {0x50, 3}, {0x51, 4}, {0x52, 5}}}}}},
      {"function 3", message_of({0x11, 0x02, 0x05, 0x30, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"raw wheel", message_of({0x11, 0x02, 0x05, 0x40, 0x13, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       E{rc::RawWheel{3, 1, 0xFFFE}}},
      {"function 5", message_of({0x11, 0x02, 0x05, 0x50, 0x13, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
  };
  // Device index 0x02 and feature index 0x05 are the ones being listened for, so the messages with
  // 0x01 or 0x06 in those places give nothing.
  for (const auto& c : cases) EXPECT_EQ(rc::decode_event(c.message, 0x02, 0x05), c.expected) << c.name;
}

TEST(UnifiedBattery, ParseStatus) {
  using S = feature::unified_battery::UnifiedBatteryStatus;
  struct Case {
    std::uint8_t f, p0, p1, p2;
    std::optional<S> expected;
  };
  // Only function 0 is a status. The percentage comes first in the bytes but last in the result:
  // 0x37, 0x04, 0x01 gives level 4, status 1 and 55 percent. A level of 0x06 has two bits set,
  // 0x10 is too high and 0x00 has none, so all three are refused. A status of 7 is the last one
  // accepted, and 8 is refused.
  const Case cases[] = {
      {0, 0x37, 0x04, 0x01, S{4, 1, 55}}, {0, 100, 0x08, 0x07, S{8, 7, 100}}, {0, 5, 0x01, 0x00, S{1, 0, 5}},
      {0, 0x37, 0x06, 0x01, std::nullopt}, {0, 0x37, 0x10, 0x01, std::nullopt}, {0, 0x37, 0x00, 0x01, std::nullopt},
      {0, 0x37, 0x04, 0x08, std::nullopt}, {1, 0x37, 0x04, 0x01, std::nullopt},
  };
  // The casts to int make the failure text show numbers; a std::uint8_t would be printed as a
  // character.
  for (const auto& c : cases)
    EXPECT_EQ(feature::unified_battery::parse_status(c.f, c.p0, c.p1, c.p2), c.expected)
        << int(c.f) << " " << int(c.p0) << " " << int(c.p1) << " " << int(c.p2);
}

TEST(HiResWheel, Capability) {
  struct Case {
    std::array<std::uint8_t, 4> reply;
    hw::WheelCapability expected;
  };
  // The second byte holds the flags: 0x08 sets the first bool and 0x04 the second, so 0x0C gives
  // both and 0x04 only the second. The other three bytes come through as plain numbers, 0x18 as
  // 24.
  const Case cases[] = {
      {{0x08, 0x0C, 0x18, 0x00}, {true, true, 8, 24, 0}},
      {{0x08, 0x04, 0x00, 0x07}, {false, true, 8, 0, 7}},
  };
  for (const auto& c : cases) {
    // The capability is part of the device spec, so each case builds its own device.
    auto spec = spec_with({emu::feature::kHiResWheel});
    spec.wheel_capability = c.reply;
    Direct d(spec);
    auto got = d.run(hw::get_wheel_capability(d.handle(emu::feature::kHiResWheel)));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST(HiResWheel, ChangeDebugText) {
  using C = hw::WheelModeChange;
  // A change with one value prints it in parentheses, and the change with two prints named fields
  // in braces. The alternate form puts each field on its own line with a comma after it.
  EXPECT_EQ(fmt::format("{}", C{C::Resolution{hw::WheelResolution::High}}), "Resolution(High)");
  EXPECT_EQ(fmt::format("{}", C{C::Resolution{hw::WheelResolution::Low}}), "Resolution(Low)");
  EXPECT_EQ(fmt::format("{}", C{C::Inversion{false}}), "Inversion(false)");
  EXPECT_EQ(fmt::format("{}", C{C::ResolutionAndInversion{hw::WheelResolution::Low, true}}),
            "ResolutionAndInversion { resolution: Low, inverted: true }");
  EXPECT_EQ(fmt::format("{:#}", C{C::ResolutionAndInversion{hw::WheelResolution::High, false}}),
            "ResolutionAndInversion {\n    resolution: High,\n    inverted: false,\n}");
}

TEST(SmartShift, WheelModeDebugText) {
  using feature::smartshift::wheel_mode_from_byte;
  // Byte 1 alone reads as Free here. The other bytes, 0 and 0xFF included, fall back to Ratchet
  // and not to an error.
  EXPECT_EQ(fmt::format("{}", wheel_mode_from_byte(1)), "Free");
  EXPECT_EQ(fmt::format("{}", wheel_mode_from_byte(2)), "Ratchet");
  EXPECT_EQ(fmt::format("{}", wheel_mode_from_byte(0)), "Ratchet");
  EXPECT_EQ(fmt::format("{}", wheel_mode_from_byte(0xFF)), "Ratchet");
}

TEST(HapticFeedback, PlaysThePattern) {
  Direct d(spec_with({emu::feature::kHapticFeedback}));
  auto got = d.run(feature::haptic_feedback::play(d.handle(emu::feature::kHapticFeedback), 7));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // The device's own record shows that pattern 7 arrived, and the request header shows that it
  // went out as function 4.
  EXPECT_EQ(d.device->haptic_patterns(), std::vector<std::uint8_t>{7});
  const auto sent = d.device->requests().back();
  EXPECT_EQ(sent[3] >> 4, 4);
}

TEST(HapticFeedback, FailureIsTheRequestError) {
  Direct d(spec_with({emu::feature::kHapticFeedback}), RigOptions{short_timings()});
  // The dropped request gets no reply, so the call ends when the channel's timeout runs out. The
  // function number 4 must match the one play() uses, or the fault wouldn't apply.
  d.fault(emu::Fault::Kind::Drop, emu::feature::kHapticFeedback, 4);
  auto got = d.run(feature::haptic_feedback::play(d.handle(emu::feature::kHapticFeedback), 1));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "Channel(Timeout)");
}

}  // namespace
}  // namespace quillfen::hidpp::testing
