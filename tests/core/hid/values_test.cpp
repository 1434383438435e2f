/*
 * Pins the rules that turn raw numbers and configuration text into DPI and SmartShift values. The
 * cases sit on the edges of the accepted ranges and compare the exact error text, so rewording a
 * message breaks them. SmartShift results are mostly compared through their debug form, which
 * makes that form part of what is tested.
 */
#include <gtest/gtest.h>

#include "core/hid/dpi.hpp"
#include "core/hid/smartshift.hpp"

namespace quillfen::core {
namespace {

TEST(Dpi, RangeCheck) {
  EXPECT_EQ(hid::dpi::dpi_from_u32(0), 0);
  EXPECT_EQ(hid::dpi::dpi_from_u32(65535), 65535);
  // 65535 is the last value that fits in 16 bits, so 65536 is the first refused. The message
  // quotes the input unwrapped: a cast to 16 bits before the check would turn 65536 into 0 and let
  // it pass.
  EXPECT_EQ(hid::dpi::dpi_from_u32(65536), std::unexpected("DPI must fit the HID++ 16-bit range, got 65536"));
  EXPECT_EQ(hid::dpi::dpi_from_u32(4294967295U),
            std::unexpected("DPI must fit the HID++ 16-bit range, got 4294967295"));
}

TEST(Dpi, NormalizePresets) {
  using V = std::vector<std::uint16_t>;
  struct Case {
    V in;
    V out;
  };
  const Case cases[] = {
      {{1600, 800, 800, 3200}, {800, 1600, 3200}},
      {{400}, {400}},
      {{5, 5, 5}, {5}},
      {{65535, 0, 65535, 0}, {0, 65535}},
  };
  // The result is ascending with duplicates removed, wherever they stood: 65535, 0, 65535, 0
  // becomes 0, 65535.
  for (const auto& c : cases) EXPECT_EQ(hid::dpi::normalize_presets(c.in), c.out);
  const auto empty = hid::dpi::normalize_presets({});
  // An empty list is an error, not an empty result. The assertion stops the test here because
  // error() may be read only when no value is held.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().to_string(), "device returned no supported DPI values");
}

namespace ss = hid::smartshift;

TEST(SmartShift, AutoDisengageFromConfig) {
  struct Case {
    std::uint8_t in;
    std::string want;  // debug form, or the error text
  };
  const Case cases[] = {
      {255, "Permanent"},
      {254, "Threshold(SmartShiftThreshold(254))"},
      {8, "Threshold(SmartShiftThreshold(8))"},
      {7, "SmartShift auto_disengage must be between 8 and 255, got 7"},
      {1, "SmartShift auto_disengage must be between 8 and 255, got 1"},
      // Zero fails as a threshold first, not with the range message.
      {0, "SmartShiftThreshold is too small. The value must be greater or equal to 1."},
  };
  for (const auto& c : cases) {
    const auto r = ss::auto_disengage_from_config(c.in);
    // Success and failure both collapse to one string, so a single table covers them. The cast
    // prints the input as a number; a std::uint8_t would stream as a character.
    EXPECT_EQ(r ? ss::debug(*r) : r.error(), c.want) << int{c.in};
  }
}

TEST(SmartShift, ValueRules) {
  EXPECT_EQ(ss::parse_mode("free"), ss::SmartShiftMode::Free);
  EXPECT_EQ(ss::parse_mode("ratchet"), ss::SmartShiftMode::Ratchet);
  // Mode names match case exactly, and an unknown name gives none.
  EXPECT_EQ(ss::parse_mode("Free"), std::nullopt);
  // Zero is a valid way to say that no torque is configured, so it gives none.
  EXPECT_EQ(ss::tunable_torque_from_config(0), std::nullopt);
  ASSERT_TRUE(ss::tunable_torque_from_config(1).has_value());
  EXPECT_EQ(ss::tunable_torque_from_config(1)->get(), 1);
  EXPECT_FALSE(ss::SmartShiftThreshold::try_new(0).has_value());
  EXPECT_EQ(ss::SmartShiftThreshold::try_new(1)->get(), 1);
}

TEST(SmartShift, DebugForms) {
  const ss::SmartShiftStatus with{ss::SmartShiftMode::Free,
                                  ss::AutoDisengage::threshold(*ss::SmartShiftThreshold::try_new(30)),
                                  ss::TunableTorque::from_u8(50)};
  EXPECT_EQ(ss::debug(with),
            "SmartShiftStatus { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(30)), "
            "tunable_torque: Some(TunableTorque(50)) }");
  const ss::SmartShiftStatus without{ss::SmartShiftMode::Ratchet, ss::AutoDisengage::permanent(), std::nullopt};
  EXPECT_EQ(ss::debug(without),
            "SmartShiftStatus { mode: Ratchet, auto_disengage: Permanent, tunable_torque: None }");
}

}  // namespace
}  // namespace quillfen::core
