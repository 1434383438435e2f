/*
 * Drives the SmartShift read, apply and toggle operations against an emulated wheel and checks
 * both the result and the exact writes sent. Each operation first resolves the enhanced feature
 * or, if that is absent, the basic one; the two number their functions differently, so the tests
 * choose the function to inspect by feature. Apply reads first and skips a write that would change
 * nothing, while toggle reads to learn which mode to flip. Replaced and refused replies exercise
 * the retry rules, and captured log lines show which path was taken.
 */
#include "device/write/smartshift.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::smartshift {
namespace {

using namespace testing;
using core::hid::smartshift::AutoDisengage;
using core::hid::smartshift::SmartShiftMode;
using core::hid::smartshift::SmartShiftStatus;
using core::hid::smartshift::SmartShiftThreshold;
using core::hid::smartshift::TunableTorque;
using hidpp::v20::ErrorCode;
using E = DeviceError;
using Params = std::vector<std::array<std::uint8_t, 3>>;

// The result of try_new is dereferenced unchecked, so pass only values it accepts.
AutoDisengage threshold(std::uint8_t t) { return AutoDisengage::threshold(*SmartShiftThreshold::try_new(t)); }
// Torque 0 stands for no torque given. When such a status is applied, the device's own torque is
// not compared.
SmartShiftStatus status(SmartShiftMode m, AutoDisengage a, std::uint8_t torque = 0) {
  return SmartShiftStatus{m, a, TunableTorque::from_u8(torque)};
}

// The features take their table positions in the order given here. The last three arguments are
// the wheel's state before the test, as raw protocol bytes.
emu::DeviceSpec wheel(std::vector<std::uint16_t> features, std::uint8_t mode, std::uint8_t disengage,
                      std::uint8_t torque) {
  emu::DeviceSpec s;
  for (auto id : features) s.features.push_back(emu::Feature{id, 0, 0});
  s.smartshift_mode = mode;
  s.auto_disengage = disengage;
  s.tunable_torque = torque;
  return s;
}

// Replaces the reply to the next count matching requests. Just the reply changes: the device still
// carries out the request, so a write can take effect and yet look failed to the caller.
void reply_with(Direct& d, std::uint16_t feature, std::uint8_t function, std::vector<std::uint8_t> params,
                int count = 1) {
  emu::Fault f;
  f.kind = emu::Fault::Kind::Replace;
  f.match = d.device->match(feature, function);
  // The header bytes after the report id are left at zero because the emulator fills them in from
  // the request. Parameters start at byte 4, and a 20-byte long report has room for 16 of them.
  emu::Report r = emu::long_report({0x11, 0, 0, 0});
  for (std::size_t i = 0; i < params.size(); ++i) r[4 + i] = params[i];
  f.reply = r;
  f.count = count;
  d.device->add_fault(f);
}

TEST(SmartShiftResolve, EnhancedFirstFallbackOnlyWhenAbsent) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> features;
    std::optional<std::uint16_t> resolved;
  };
  // The first row lists the basic feature ahead of the enhanced one, so the choice cannot come
  // from table order. With neither present, the error names the basic feature, the last one tried.
  const Case cases[] = {
      {"both", {kSmartShift, kSmartShiftEnhanced}, kSmartShiftEnhanced},
      {"basic only", {kSmartShift}, kSmartShift},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Direct d(wheel(c.features, 2, 30, 50));
    auto device = open(d);
    auto got = d.run(resolve_feature(device));
    if (c.resolved) {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(hidpp::feature::to_u16(got->id()), *c.resolved) << c.name;
      auto read = d.run(read_status(device, *got));
      ASSERT_TRUE(read.has_value()) << c.name;
      // Reading is function 0 on the basic feature and function 1 on the enhanced one, so this
      // also shows that the read went through the resolved feature.
      EXPECT_EQ(sent(d, *c.resolved, c.resolved == kSmartShift ? 0 : 1).size(), 1u) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), DeviceError(E::FeatureUnsupported{kSmartShift})) << c.name;
    }
  }
}

TEST(SmartShiftResolve, ATimedOutLookupDoesNotFallBack) {
  hidpp::testing::RigOptions options;
  options.timings = hidpp::testing::short_timings();
  Direct d(wheel({kSmartShift, kSmartShiftEnhanced}, 2, 30, 50), options);
  auto device = open(d);
  d.device->clear_requests();
  emu::Fault drop;
  drop.match = d.device->match(emu::feature::kRoot, 0);
  // One dropped lookup is enough: a fallback lookup would be answered and would find the basic
  // feature, hiding the timeout.
  d.device->add_fault(drop);
  auto got = d.run(resolve_feature(device));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), DeviceError(E::Hidpp{"Timeout"}));
  // The one request asks for 0x2111, the enhanced feature. A second entry with 0x2110 would mean
  // that silence was taken for absence.
  EXPECT_EQ(sent3(d, emu::feature::kRoot, 0), (Params{{0x21, 0x11, 0x00}}));
}

TEST(SmartShiftRead, DecodesStrictly) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    std::vector<std::uint8_t> reply;
    std::optional<SmartShiftStatus> expected;
  };
  // Reply bytes are mode, auto-disengage and torque. Mode 1 is free and 2 is ratchet; 0xFF
  // disengage means permanent, and 0 is not a valid threshold. The basic row carries 50 in the
  // third byte to show that it is ignored there.
  const Case cases[] = {
      {"free permanent",
       kSmartShiftEnhanced,
       {1, 0xFF, 40},
       status(SmartShiftMode::Free, AutoDisengage::permanent(), 40)},
      {"ratchet threshold no torque",
       kSmartShiftEnhanced,
       {2, 30, 0},
       status(SmartShiftMode::Ratchet, threshold(30))},
      {"basic never has torque", kSmartShift, {2, 10, 50}, status(SmartShiftMode::Ratchet, threshold(10))},
      {"mode 0", kSmartShiftEnhanced, {0, 30, 0}, std::nullopt},
      {"mode 3", kSmartShift, {3, 30, 0}, std::nullopt},
      {"threshold 0", kSmartShiftEnhanced, {1, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    Direct d(wheel({c.feature}, 2, 30, 50));
    auto device = open(d);
    auto feature = d.run(resolve_feature(device));
    ASSERT_TRUE(feature.has_value()) << c.name;
    reply_with(d, c.feature, c.feature == kSmartShift ? 0 : 1, c.reply);
    auto got = d.run(read_status(device, *feature));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The error names the feature that was actually read, so the basic and enhanced cases
      // differ.
      EXPECT_EQ(got.error(), DeviceError(E::UnsupportedResponse{DeviceOperation::ReadSmartShift, c.feature})) << c.name;
    }
  }
}

TEST(SmartShiftApply, SkipsOnlyWhatAlreadyMatches) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    emu::SmartShiftState device;
    SmartShiftStatus wanted;
    Params written;
  };
  // The first row matches although the device holds torque 50, because the wanted status gives
  // none. When a write is needed, missing torque goes out as 0, which the emulated device takes as
  // keep the current value. The basic row asks for torque 40 but must send 0.
  const Case cases[] = {
      {"torque not asked", kSmartShiftEnhanced, {2, 30, 50}, status(SmartShiftMode::Ratchet, threshold(30)), {}},
      {"torque differs",
       kSmartShiftEnhanced,
       {1, 0xFF, 50},
       status(SmartShiftMode::Free, AutoDisengage::permanent(), 40),
       {{1, 0xFF, 40}}},
      {"threshold differs",
       kSmartShiftEnhanced,
       {2, 30, 50},
       status(SmartShiftMode::Ratchet, threshold(31)),
       {{2, 31, 0}}},
      {"basic sends no torque",
       kSmartShift,
       {2, 30, 0},
       status(SmartShiftMode::Free, AutoDisengage::permanent(), 40),
       {{1, 0xFF, 0}}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Direct d(wheel({c.feature}, c.device.mode, c.device.auto_disengage, c.device.tunable_torque));
    auto device = open(d);
    auto done = d.run(apply_status(device, c.wanted));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();
    EXPECT_EQ(sent3(d, c.feature, c.feature == kSmartShift ? 1 : 2), c.written) << c.name;
    const char* message =
        c.written.empty() ? "SmartShift already matches config; skipping write" : "wrote SmartShift config";
    EXPECT_EQ(cap.count(message, kTarget), 1u) << c.name;
  }
}

TEST(SmartShiftApply, AFailedReadStillWrites) {
  Direct d(wheel({kSmartShiftEnhanced}, 2, 30, 50));
  // Mode 7 cannot be decoded. The wheel already holds the wanted ratchet mode and threshold 30, so
  // a readable reply would have led to a skip; the write below therefore shows that an unknown
  // state counts as different.
  reply_with(d, kSmartShiftEnhanced, 1, {7, 30, 0});
  auto device = open(d);
  auto done = d.run(apply_status(device, status(SmartShiftMode::Ratchet, threshold(30))));
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(sent3(d, kSmartShiftEnhanced, 2), (Params{{2, 30, 0}}));
}

TEST(SmartShiftApply, RetriesOnceOnlyOnTransientErrors) {
  struct Case {
    const char* name;
    std::uint8_t code;
    int refusals;
    std::size_t writes;
    std::optional<DeviceError> expected;
  };
  // One retry means at most two writes: a single Busy is overcome, while a second one is returned
  // to the caller. Unsupported will not change on a second try, so it ends after one write.
  const Case cases[] = {
      {"busy once", emu::err20::kBusy, 1, 2, std::nullopt},
      {"busy twice", emu::err20::kBusy, 2, 2,
       feature_error(DeviceOperation::WriteSmartShift, kSmartShiftEnhanced, ErrorCode::Busy)},
      {"unsupported", emu::err20::kUnsupported, 1, 1,
       feature_error(DeviceOperation::WriteSmartShift, kSmartShiftEnhanced, ErrorCode::Unsupported)},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Direct d(wheel({kSmartShiftEnhanced}, 2, 30, 50));
    refuse(d, kSmartShiftEnhanced, 2, c.code, c.refusals);
    auto device = open(d);
    // Free differs from the wheel's ratchet mode, so the read cannot lead to a skip and the write
    // under test is reached.
    auto done = d.run(apply_status(device, status(SmartShiftMode::Free, threshold(30))));
    EXPECT_EQ(sent(d, kSmartShiftEnhanced, 2).size(), c.writes) << c.name;
    // Each write after the first must have logged one retry, so the expected count is writes minus
    // one.
    EXPECT_EQ(cap.count("SmartShift write hit a transient error; retrying once", kTarget), c.writes - 1) << c.name;
    if (c.expected) {
      ASSERT_FALSE(done.has_value()) << c.name;
      EXPECT_EQ(done.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(done.has_value()) << c.name;
    }
  }
}

TEST(SmartShiftToggle, FlipsTheModeAndKeepsTheRest) {
  log::ScopedCapture cap;
  Direct d(wheel({kSmartShiftEnhanced}, 1, 0xFF, 50));
  auto device = open(d);
  auto next = d.run(toggle_mode(device));
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(*next, SmartShiftMode::Ratchet);
  // Toggling sends back the disengage byte and the torque it has just read. Unlike apply, it
  // writes 50 here and not 0.
  EXPECT_EQ(sent3(d, kSmartShiftEnhanced, 2), (Params{{2, 0xFF, 50}}));
  const auto events = cap.find("wrote SmartShift mode", kTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(field(events[0], "next"), "Ratchet");
}

TEST(SmartShiftToggle, RetryAimsAtTheFirstAttemptsMode) {
  struct Case {
    const char* name;
    std::function<void(Direct&)> arrange;
    std::size_t writes;
  };
  // Both cases start in free mode, so the first attempt aims at ratchet. If the write landed, the
  // retry finds ratchet on its re-read and sends nothing; toggling again blindly would put the
  // wheel back in free mode. If the write was refused, the re-read still shows free and the same
  // target is written again.
  const Case cases[] = {
      // The write lands, but its reply carries no valid mode: nothing to redo.
      {"took effect, bad reply", [](Direct& d) { reply_with(d, kSmartShiftEnhanced, 2, {0x05, 30, 50}); }, 1},
      {"refused, not carried out",
       [](Direct& d) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::RefuseV20;
         f.match = d.device->match(kSmartShiftEnhanced, 2);
         f.code = emu::err20::kBusy;
         d.device->add_fault(f);
       },
       2},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Direct d(wheel({kSmartShiftEnhanced}, 1, 30, 50));
    c.arrange(d);
    auto device = open(d);
    auto next = d.run(toggle_mode_with_retry(device));
    ASSERT_TRUE(next.has_value()) << c.name << ": " << next.error().debug();
    EXPECT_EQ(*next, SmartShiftMode::Ratchet) << c.name;
    EXPECT_EQ(d.device->smartshift().mode, 2) << c.name;
    EXPECT_EQ(sent(d, kSmartShiftEnhanced, 2).size(), c.writes) << c.name;
    EXPECT_EQ(sent(d, kSmartShiftEnhanced, 1).size(), 2u) << c.name;  // the retry re-reads
    EXPECT_EQ(cap.count("SmartShift toggle hit a transient error; retrying once", kTarget), 1u) << c.name;
  }
}

TEST(SmartShiftToggle, ARefusedReadIsRetriedAsAWholeToggle) {
  Direct d(wheel({kSmartShiftEnhanced}, 2, 30, 50));
  // The read fails before any target mode is known, so the retry has nothing to aim at and starts
  // over: ratchet is read and free is written.
  refuse(d, kSmartShiftEnhanced, 1, emu::err20::kHwError);
  auto device = open(d);
  auto next = d.run(toggle_mode_with_retry(device));
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(*next, SmartShiftMode::Free);
  EXPECT_EQ(d.device->smartshift().mode, 1);
}

TEST(SmartShiftToggle, NonTransientErrorsAreNotRetried) {
  Direct d(wheel({kSmartShiftEnhanced}, 2, 30, 50));
  refuse(d, kSmartShiftEnhanced, 1, emu::err20::kUnsupported);
  auto device = open(d);
  auto next = d.run(toggle_mode_with_retry(device));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(),
            feature_error(DeviceOperation::ReadSmartShift, kSmartShiftEnhanced, ErrorCode::Unsupported));
  // A single read request shows that the toggle gave up at once.
  EXPECT_EQ(sent(d, kSmartShiftEnhanced, 1).size(), 1u);
}

TEST(SmartShiftTransient, Classification) {
  struct Case {
    DeviceError error;
    bool transient;
  };
  // An undecodable reply, InvalidArgument, HwError and Busy are worth one more try. A timeout is
  // not, and neither is an answer that settles the matter, such as a missing feature.
  const Case cases[] = {
      {E::UnsupportedResponse{DeviceOperation::ReadSmartShift, 0x2110}, true},
      {feature_error(DeviceOperation::WriteSmartShift, 0x2111, ErrorCode::InvalidArgument), true},
      {feature_error(DeviceOperation::WriteSmartShift, 0x2111, ErrorCode::HwError), true},
      {feature_error(DeviceOperation::WriteSmartShift, 0x2111, ErrorCode::Busy), true},
      {feature_error(DeviceOperation::WriteSmartShift, 0x2111, ErrorCode::Unsupported), false},
      {feature_error(DeviceOperation::WriteSmartShift, 0x2111, ErrorCode::OutOfRange), false},
      {E::Hidpp{"Timeout"}, false},
      {E::FeatureUnsupported{0x2110}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.error), c.transient) << c.error.debug();
}

}  // namespace
}  // namespace quillfen::device::write::smartshift
