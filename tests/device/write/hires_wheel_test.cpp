/*
 * The tests change and read the scroll wheel mode of an emulated mouse, kept as one byte of flags.
 * A write reads the current mode, merges the wanted resolution and inversion into it, sends the
 * result only if it differs and reads it back to verify. An optional capability check comes before
 * all of this. The number of requests per function shows where a call stopped.
 */
#include "device/write/hires_wheel.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::hires_wheel {
namespace {

using hidpp::feature::hires_wheel::WheelResolution;

using namespace testing;
using E = DeviceError;
constexpr auto kHigh = WheelResolution::High;
constexpr auto kLow = WheelResolution::Low;

// The flags are the starting mode: bit 0 diverts the wheel, bit 1 is high resolution and bit 2 is
// inversion.
emu::DeviceSpec wheel(std::uint8_t flags) {
  auto s = spec_with({kHiResWheel});
  s.wheel_mode = flags;
  return s;
}

TEST(WheelModeWrite, TargetFollowsWhatIsAsked) {
  struct Case {
    const char* name;
    std::uint8_t current;
    std::optional<WheelResolution> resolution;
    std::optional<bool> inverted;
    std::optional<std::uint8_t> written;
    ScrollWheelMode result;
  };
  // Asking for a resolution or for inversion also makes the target native: 0x01 with high becomes
  // 0x02, and 0x03 with inversion becomes 0x06. Turning inversion off keeps the target, so 0x07
  // becomes 0x03, still diverted. Settings not asked for keep their current value.
  const Case cases[] = {
      {"resolution given", 0x01, kHigh, std::nullopt, 0x02, {kHigh, false, WheelTarget::Native}},
      {"resolution and inversion", 0x01, kLow, true, 0x04, {kLow, true, WheelTarget::Native}},
      {"not inverted keeps target", 0x07, std::nullopt, false, 0x03, {kHigh, false, WheelTarget::Diverted}},
      {"inverted goes native", 0x03, std::nullopt, true, 0x06, {kHigh, true, WheelTarget::Native}},
      {"nothing asked", 0x03, std::nullopt, std::nullopt, std::nullopt, {kHigh, false, WheelTarget::Diverted}},
      {"already native high", 0x02, kHigh, std::nullopt, std::nullopt, {kHigh, false, WheelTarget::Native}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Direct d(wheel(c.current));
    auto got = d.run(write_mode_verified(d.rig.channel, WantedWheelMode{0xFF, c.resolution, c.inverted, false}));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    EXPECT_EQ(*got, c.result) << c.name;
    const auto writes = sent3(d, kHiResWheel, 2);
    if (c.written) {
      // The whole mode goes out in one byte, and there is exactly one write.
      EXPECT_EQ(writes, (std::vector<std::array<std::uint8_t, 3>>{{*c.written, 0, 0}})) << c.name;
      const auto events = cap.find("wheel mode written and verified", kTarget);
      ASSERT_EQ(events.size(), 1u) << c.name;
      EXPECT_EQ(field(events[0], "read_back"), debug(c.result)) << c.name;
    } else {
      EXPECT_TRUE(writes.empty()) << c.name;
      // The skip is decided on the merged mode, so a request that changes nothing costs one read
      // and no write.
      EXPECT_EQ(cap.count("wheel mode already set; skipping", kTarget), 1u) << c.name;
    }
  }
}

TEST(WheelModeWrite, Failures) {
  struct Case {
    const char* name;
    std::function<void(emu::DeviceSpec&)> arrange;
    bool check_capability;
    DeviceError expected;
    // Mode reads and writes counted together. A full run makes three: read, write and read back.
    std::size_t mode_requests;
  };
  const Case cases[] = {
      {"reads back another resolution", [](emu::DeviceSpec& s) { s.wheel_keeps_resolution = true; }, false,
       E::UnsupportedResponse{DeviceOperation::WriteWheelMode, kHiResWheel}, 3},
      {"capability bit 3 clear",
       [](emu::DeviceSpec& s) {
         // The second byte, 0x04, lacks bit 3, and that decides. The 0x08 in the first byte does
         // not count as the capability.
         s.wheel_capability = {0x08, 0x04, 0x00, 0x00};
       },
       true, E::FeatureUnsupported{kHiResWheel}, 0},
      {"no wheel feature", [](emu::DeviceSpec& s) { s.features.clear(); }, false, E::FeatureUnsupported{kHiResWheel},
       0},
  };
  for (const auto& c : cases) {
    auto spec = wheel(0x00);
    c.arrange(spec);
    Direct d(spec);
    auto got =
        d.run(write_mode_verified(d.rig.channel, WantedWheelMode{0xFF, kHigh, std::nullopt, c.check_capability}));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
    // Zero for the capability case shows that the check comes before the first mode read, so an
    // unsuitable wheel is left untouched.
    EXPECT_EQ(sent(d, kHiResWheel, 1).size() + sent(d, kHiResWheel, 2).size(), c.mode_requests) << c.name;
  }
}

TEST(WheelModeWrite, RequestErrorsNameTheirStep) {
  for (const std::uint8_t function : std::initializer_list<std::uint8_t>{1, 2}) {
    Direct d(wheel(0x00));
    // The fault answers one request only. For function 1 that is the read before the write, and
    // for function 2 the write itself, so the error has to name a different operation each time.
    refuse(d, kHiResWheel, function, emu::err20::kHwError);
    auto got = d.run(write_mode_verified(d.rig.channel, WantedWheelMode{0xFF, kHigh, std::nullopt, false}));
    ASSERT_FALSE(got.has_value());
    const auto op = function == 1 ? DeviceOperation::ReadWheelMode : DeviceOperation::WriteWheelMode;
    EXPECT_EQ(got.error(), feature_error(op, kHiResWheel, hidpp::v20::ErrorCode::HwError)) << int{function};
  }
}

TEST(WheelModeRead, DecodesTheFlagsAndIgnoresOtherBits) {
  // 0xF5 is 1111 0101 in binary: bit 0 is set for diverted, bit 1 is clear for low, and bit 2 is
  // set for inverted. The four upper bits must not affect the result.
  Direct d(wheel(0xF5));
  auto device = open(d);
  auto got = d.run(read_mode(device));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, (ScrollWheelMode{kLow, true, WheelTarget::Diverted}));
  // Function 0 gives the capabilities, which a plain read does not need.
  EXPECT_TRUE(sent(d, kHiResWheel, 0).empty());
}

TEST(ScrollWheelModeText, DebugForm) {
  // The text is compared exactly because the read_back field of the log event uses the same form.
  EXPECT_EQ(debug(ScrollWheelMode{kHigh, false, WheelTarget::Native}),
            "ScrollWheelMode { resolution: High, inverted: false, target: Native }");
  EXPECT_EQ(debug(ScrollWheelMode{kLow, true, WheelTarget::Diverted}),
            "ScrollWheelMode { resolution: Low, inverted: true, target: Diverted }");
}

}  // namespace
}  // namespace quillfen::device::write::hires_wheel
