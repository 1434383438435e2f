/*
 * The tests prepare an emulated mouse for haptics and play patterns on it, and watch the cache
 * that links the two steps. Preparing reads the haptic state, enables it if needed and stores the
 * channel, device index and feature index. Playing uses that entry when it fits the channel and
 * device index, otherwise it looks the feature up and stores a new one. The cache is shared by the
 * whole process, so a test clears it before it starts, and a loop over cases clears it again for
 * each case.
 */
#include "device/write/haptic.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::haptic {
namespace {

using namespace testing;
using E = DeviceError;
using Route = core::hid::route::DeviceRoute;
using Params = std::vector<std::array<std::uint8_t, 3>>;

const Route kMouse{Route::Direct{0x046D, 0xC094}};

// The cache is process-wide: every case starts without a target.
class Haptic : public ::testing::Test {
 protected:
  void SetUp() override { clear_target_cache(); }
  // Clearing afterwards as well keeps a target from reaching tests outside this fixture.
  void TearDown() override { clear_target_cache(); }
};

emu::DeviceSpec mouse(bool enabled, std::uint8_t intensity) {
  auto s = spec_with({kHapticFeedback});
  s.haptics_enabled = enabled;
  s.haptic_intensity = intensity;
  return s;
}

TEST_F(Haptic, PrepareEnablesOnlyWhenNeeded) {
  struct Case {
    const char* name;
    bool enabled;
    std::uint8_t intensity;
    Params written;
  };
  // The written bytes are the enable flag and the intensity. An intensity of 60 is kept as 0x3C,
  // but 0 would leave the mouse without any feel, so it becomes 0x19, which is 25. An enabled
  // mouse with a usable intensity gets no write.
  const Case cases[] = {
      {"disabled", false, 60, {{0x01, 0x3C, 0x00}}},
      {"enabled at zero", true, 0, {{0x01, 0x19, 0x00}}},
      {"enabled", true, 60, {}},
  };
  for (const auto& c : cases) {
    // SetUp runs once per test and not per case, so the target of the previous case has to go
    // here.
    clear_target_cache();
    Direct d(mouse(c.enabled, c.intensity));
    auto done = d.run(prepare(d.rig.channel, kMouse));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();
    // The result tells whether a write was needed, not whether haptics are on.
    EXPECT_EQ(*done, !c.written.empty()) << c.name;
    EXPECT_EQ(sent3(d, kHapticFeedback, 2), c.written) << c.name;
    EXPECT_TRUE(d.device->haptics_enabled()) << c.name;
    // The target is stored even when nothing was written, since playing depends on it either way.
    const auto cached = cached_target();
    ASSERT_TRUE(cached.has_value()) << c.name;
    EXPECT_EQ(cached->device_index, 0xFF) << c.name;
    EXPECT_EQ(cached->feature_index, d.index(kHapticFeedback)) << c.name;
  }
}

TEST_F(Haptic, PrepareFailuresClearTheCache) {
  struct Case {
    const char* name;
    std::function<void(Direct&)> arrange;
    DeviceError expected;
  };
  const Case cases[] = {
      {"intensity 101",
       [](Direct& d) {
         // Function 1 reads the state. An intensity of 101 is out of range, and preparing has to
         // fail instead of writing it back.
         d.fault(emu::Fault::Kind::Replace, kHapticFeedback, 1, emu::long_report({0x11, 0, 0, 0, 1, 101}));
       },
       E::UnsupportedResponse{DeviceOperation::PlayHaptic, kHapticFeedback}},
      {"enable refused", [](Direct& d) { refuse(d, kHapticFeedback, 2, emu::err20::kHwError); },
       feature_error(DeviceOperation::PlayHaptic, kHapticFeedback, hidpp::v20::ErrorCode::HwError)},
  };
  for (const auto& c : cases) {
    clear_target_cache();
    // Haptics start disabled, because otherwise no enabling write would be sent and its refusal
    // could not happen.
    Direct d(mouse(false, 60));
    c.arrange(d);
    auto done = d.run(prepare(d.rig.channel, kMouse));
    ASSERT_FALSE(done.has_value()) << c.name;
    EXPECT_EQ(done.error(), c.expected) << c.name;
    EXPECT_FALSE(cached_target().has_value()) << c.name;
  }
}

TEST_F(Haptic, APreparedMouseCostsOneRequest) {
  Direct d(mouse(true, 60));
  ASSERT_TRUE(d.run(prepare(d.rig.channel, kMouse)).has_value());
  // The requests from preparing are dropped, so the count below covers the play alone.
  d.device->clear_requests();
  ASSERT_TRUE(d.run(play_pattern(d.rig.channel, kMouse, 7)).has_value());
  // A single request means that neither the feature lookup nor the state read was repeated.
  EXPECT_EQ(d.device->requests().size(), 1u);
  EXPECT_EQ(d.device->haptic_patterns(), (std::vector<std::uint8_t>{7}));
}

TEST_F(Haptic, AnotherChannelOrDeviceIndexResolvesAfresh) {
  Direct old_receiver(mouse(true, 60));
  ASSERT_TRUE(old_receiver.run(prepare(old_receiver.rig.channel, kMouse)).has_value());

  // The route is the same as before and the old channel is still alive, so only the comparison of
  // channels can reject the cached entry.
  Direct fresh(mouse(true, 60));
  ASSERT_TRUE(fresh.run(play_pattern(fresh.rig.channel, kMouse, 3)).has_value());
  EXPECT_EQ(fresh.device->haptic_patterns(), (std::vector<std::uint8_t>{3}));
  EXPECT_TRUE(old_receiver.device->haptic_patterns().empty());
  // The cache holds the channel weakly, so an entry does not keep a closed channel alive.
  EXPECT_EQ(cached_target()->channel.lock(), fresh.rig.channel);

  // The channel and the feature index are right here and only the device index is wrong. A direct
  // route uses 0xFF, so the entry for 0x03 has to be passed over, which costs one lookup, and then
  // replaced.
  store_target_cache(fresh.rig.channel, 0x03, fresh.index(kHapticFeedback));
  fresh.device->clear_requests();
  ASSERT_TRUE(fresh.run(play_pattern(fresh.rig.channel, kMouse, 4)).has_value());
  EXPECT_EQ(sent(fresh, emu::feature::kRoot, 0).size(), 1u);
  EXPECT_EQ(cached_target()->device_index, 0xFF);
}

TEST_F(Haptic, AFailedCachedPlayIsRetriedOnceOnAFreshHandle) {
  struct Case {
    const char* name;
    int refusals;
    bool succeeds;
  };
  const Case cases[] = {{"second try plays", 1, true}, {"second try fails", 2, false}};
  for (const auto& c : cases) {
    clear_target_cache();
    Direct d(mouse(true, 60));
    ASSERT_TRUE(d.run(prepare(d.rig.channel, kMouse)).has_value()) << c.name;
    // The refusals are added after preparing, so they hit the plays: with one the retry succeeds,
    // with two the retry fails as well.
    refuse(d, kHapticFeedback, 4, emu::err20::kBusy, c.refusals);
    d.device->clear_requests();
    auto done = d.run(play_pattern(d.rig.channel, kMouse, 9));
    // There are two plays even when both fail, with one lookup between them, so a lasting refusal
    // cannot cause a loop.
    EXPECT_EQ(sent(d, kHapticFeedback, 4).size(), 2u) << c.name;
    EXPECT_EQ(sent(d, emu::feature::kRoot, 0).size(), 1u) << c.name;
    if (c.succeeds) {
      EXPECT_TRUE(done.has_value()) << c.name;
      EXPECT_TRUE(cached_target().has_value()) << c.name;
    } else {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error(), feature_error(DeviceOperation::PlayHaptic, kHapticFeedback, hidpp::v20::ErrorCode::Busy));
      // The entry from the retry has to go too, so that the next play starts with a fresh lookup.
      EXPECT_FALSE(cached_target().has_value()) << c.name;
    }
  }
}

TEST_F(Haptic, AMouseWithoutTheFeatureCachesNothing) {
  Direct d(spec_with({}));
  auto done = d.run(play_pattern(d.rig.channel, kMouse, 1));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), DeviceError(E::FeatureUnsupported{kHapticFeedback}));
  EXPECT_FALSE(cached_target().has_value());
}

}  // namespace
}  // namespace quillfen::device::write::haptic
