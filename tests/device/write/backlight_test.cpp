/*
 * Checks that reading a keyboard's backlight gives its configuration and state together, or one
 * mapped error. Each test shapes an emulated device through its spec or a planted refusal, opens
 * it, runs read_backlight and compares the outcome. A bad reply or a refusal in either half fails
 * the whole read.
 */
#include "device/write/backlight.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::backlight {
namespace {

using namespace testing;
using E = DeviceError;

// Multi-byte parts stay as raw bytes in device order: the state's 0x01, 0x2C is a pair and is not
// joined into 300. The configuration's rest starts at byte 8, here 0x09.
TEST(BacklightRead, DecodesConfigurationAndState) {
  auto spec = spec_with({kBacklight2});
  spec.backlight_config = {0x03, 0x1F, 0x02, 0x00, 0x64, 0x07, 0x01, 0x02, 0x09};
  spec.backlight_state = {0x01, 0x02, 0x05, 0x06, 0x04, 0x03, 0x01, 0x2C, 0x00, 0x10};
  Direct d(spec);
  auto device = open(d);
  auto got = d.run(read_backlight(device));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_TRUE(got->config.enabled);
  EXPECT_EQ(got->config.flags, 0x07);
  EXPECT_EQ(got->config.flags_value, 0x03);
  EXPECT_EQ(got->config.byte2, 0x02);
  EXPECT_EQ(got->config.pair3, (std::array<std::uint8_t, 2>{0x00, 0x64}));
  EXPECT_EQ(got->config.byte5, 0x07);
  EXPECT_EQ(got->config.pair6, (std::array<std::uint8_t, 2>{0x01, 0x02}));
  ASSERT_FALSE(got->config.rest.empty());
  EXPECT_EQ(got->config.rest[0], 0x09);
  EXPECT_EQ(got->state.bytes, (std::array<std::uint8_t, 6>{0x01, 0x02, 0x05, 0x06, 0x04, 0x03}));
  EXPECT_EQ(got->state.pair6, (std::array<std::uint8_t, 2>{0x01, 0x2C}));
  EXPECT_EQ(got->state.pair8, (std::array<std::uint8_t, 2>{0x00, 0x10}));
}

TEST(BacklightRead, StateBounds) {
  struct Case {
    std::uint8_t p2;
    std::uint8_t p3;
    bool accepted;
  };
  // The limits are inclusive, 5 for byte 2 and 6 for byte 3. Each refused case goes one over in a
  // single byte, so both checks are proved separately.
  const Case cases[] = {{5, 6, true}, {6, 6, false}, {5, 7, false}};
  for (const auto& c : cases) {
    auto spec = spec_with({kBacklight2});
    spec.backlight_state = {0x01, 0x00, c.p2, c.p3};
    Direct d(spec);
    auto device = open(d);
    auto got = d.run(read_backlight(device));
    // The braces to int make the bytes print as numbers and not as characters.
    EXPECT_EQ(got.has_value(), c.accepted) << int{c.p2} << "/" << int{c.p3};
    if (!c.accepted && !got) {
      EXPECT_EQ(got.error(), DeviceError(E::UnsupportedResponse{DeviceOperation::ReadBacklight, kBacklight2}));
    }
  }
}

TEST(BacklightRead, AKeyboardWithoutTheFeatureIsAskedOnce) {
  Direct d(spec_with({}));
  auto device = open(d);
  // Drops the requests made while opening, so the single one counted below belongs to the read: it
  // stops once the feature is found to be absent.
  d.device->clear_requests();
  auto got = d.run(read_backlight(device));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DeviceError(E::FeatureUnsupported{kBacklight2}));
  EXPECT_EQ(d.device->requests().size(), 1u);
}

TEST(BacklightRead, RefusalsAreMappedWithReadBacklight) {
  // The read uses both functions, so each is refused in turn and must give the same operation and
  // feature in its error.
  for (const std::uint8_t function : std::initializer_list<std::uint8_t>{0, 2}) {
    Direct d(spec_with({kBacklight2}));
    refuse(d, kBacklight2, function, emu::err20::kBusy);
    auto device = open(d);
    auto got = d.run(read_backlight(device));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), feature_error(DeviceOperation::ReadBacklight, kBacklight2, hidpp::v20::ErrorCode::Busy))
        << int{function};
  }
}

}  // namespace
}  // namespace quillfen::device::write::backlight
