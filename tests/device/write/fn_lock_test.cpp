/*
 * The tests write and read the fn-lock of an emulated keyboard through either of two features, one
 * that keeps an inversion per host and one without a host parameter. Fn-lock on means inversion 0,
 * so the bytes are the opposite of the booleans. A multi-host write first looks for the current
 * host through the hosts info feature, whereas a read does without it. The cases put faults on the
 * device before the call to shape its replies, then check the parameters sent and the state
 * reached.
 */
#include "device/write/fn_lock.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::fn_lock {
namespace {

using namespace testing;
using E = DeviceError;
using Params = std::vector<std::array<std::uint8_t, 3>>;

// The keyboard has three host slots, and slot 1 is current, counted from 0. The current slot is
// not 0, so a host byte left at 0 by mistake shows up in the tests.
emu::DeviceSpec keyboard(std::vector<std::uint16_t> features, std::uint8_t inversion = 1) {
  emu::DeviceSpec s;
  s.kind = emu::DeviceKind::Keyboard;
  for (auto id : features) s.features.push_back(emu::Feature{id, 0, 0});
  s.hosts = {emu::HostSlot{}, emu::HostSlot{}, emu::HostSlot{}};
  s.current_host = 1;
  s.fn_inversion = inversion;
  return s;
}

// Feature lookups go to function 0 of Root, with the feature id in the first two parameters, high
// byte first.
bool asked_for(const Direct& d, std::uint16_t feature) {
  for (const auto& p : sent3(d, emu::feature::kRoot, 0)) {
    if (p[0] == feature >> 8 && p[1] == (feature & 0xFF)) return true;
  }
  return false;
}

TEST(FnLockWrite, SendsTheInversionWithTheCurrentHost) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> features;
    std::function<void(Direct&)> arrange;
    bool on;
    std::uint16_t feature;
    Params written;
    std::uint8_t host = 1;  // whose inversion the write changes
  };
  const auto none = [](Direct&) {};
  // The first written byte is the host in the multi-host cases: 1 when hosts info names it, and
  // 0xFF when the feature is missing or gives no current host, which the device takes as the
  // current one. After a short reply the byte is 0, so slot 0 changes. The other feature has no
  // host byte, and its first byte is the inversion itself.
  const Case cases[] = {
      {"multi-host, host known",
       {kFnInversionMultiHost, kHostsInfo},
       none,
       true,
       kFnInversionMultiHost,
       {{0x01, 0x00, 0x00}}},
      {"multi-host, no hosts info",
       {kFnInversionMultiHost},
       none,
       true,
       kFnInversionMultiHost,
       {{0xFF, 0x00, 0x00}}},
      {"multi-host, short hosts info",
       {kFnInversionMultiHost, kHostsInfo},
       [](Direct& d) { d.fault(emu::Fault::Kind::ShortReply, kHostsInfo, 0); },
       true,
       kFnInversionMultiHost,
       {{0x00, 0x00, 0x00}},
       0},
      {"multi-host, no current host",
       {kFnInversionMultiHost, kHostsInfo},
       [](Direct& d) {
         // The fourth parameter is the current host, and 0xFF there means that none is known.
         d.fault(emu::Fault::Kind::Replace, kHostsInfo, 0, emu::long_report({0x11, 0, 0, 0, 0x01, 0x00, 0x03, 0xFF}));
       },
       false,
       kFnInversionMultiHost,
       {{0xFF, 0x01, 0x00}}},
      {"default state",
       {kFnInversionDefault},
       none,
       false,
       kFnInversionDefault,
       {{0x01, 0x00, 0x00}}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    // The keyboard starts in the opposite state, so a write that never arrived would fail the
    // check. For on it starts with inversion 1 and has to end with 0.
    Direct d(keyboard(c.features, c.on ? 1 : 0));
    c.arrange(d);
    auto got = d.run(write_state(d.rig.channel, 0xFF, c.on));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    // The returned flag is the default state and not the one just written, so it is true in the
    // off cases too.
    EXPECT_TRUE(*got) << c.name;  // default inversion 0
    EXPECT_EQ(sent3(d, c.feature, 1), c.written) << c.name;
    EXPECT_EQ(d.device->fn_inversion(c.host), c.on ? 0 : 1) << c.name;
    const auto events = cap.find("fn-lock written", kTarget);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(field(events[0], "on"), c.on ? "true" : "false") << c.name;
  }
}

TEST(FnLockWrite, Failures) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> features;
    std::function<void(Direct&)> arrange;
    DeviceError expected;
  };
  const auto none = [](Direct&) {};
  // Missing hosts info is tolerated above, but a refusal from it ends the write, and the error
  // names hosts info instead of the fn-lock feature.
  const Case cases[] = {
      {"neither feature", {}, none, E::FeatureUnsupported{kFnInversionDefault}},
      {"hosts info refused",
       {kFnInversionMultiHost, kHostsInfo},
       [](Direct& d) { refuse(d, kHostsInfo, 0, emu::err20::kBusy); },
       feature_error(DeviceOperation::WriteFnLock, kHostsInfo, hidpp::v20::ErrorCode::Busy)},
      {"reply shows the old state",
       {kFnInversionMultiHost},
       [](Direct& d) {
         // The reply is for host 1 with inversion 1, although the call asked for on, which is
         // inversion 0. A reply that does not show the requested state is a failure even without
         // an error code.
         d.fault(emu::Fault::Kind::Replace, kFnInversionMultiHost, 1,
                 emu::long_report({0x11, 0, 0, 0, 0x01, 0x01, 0x00}));
       },
       E::UnsupportedResponse{DeviceOperation::WriteFnLock, kFnInversionMultiHost}},
      {"reply not a flag",
       {kFnInversionDefault},
       [](Direct& d) {
         // The new state, 0x00, is right here, but the default byte is 2. Flags may only be 0 or
         // 1, so the whole reply is turned down.
         d.fault(emu::Fault::Kind::Replace, kFnInversionDefault, 1,
                 emu::long_report({0x11, 0, 0, 0, 0x00, 0x02}));
       },
       E::UnsupportedResponse{DeviceOperation::WriteFnLock, kFnInversionDefault}},
      {"write refused",
       {kFnInversionDefault},
       [](Direct& d) { refuse(d, kFnInversionDefault, 1, emu::err20::kHwError); },
       feature_error(DeviceOperation::WriteFnLock, kFnInversionDefault, hidpp::v20::ErrorCode::HwError)},
  };
  for (const auto& c : cases) {
    Direct d(keyboard(c.features));
    c.arrange(d);
    auto got = d.run(write_state(d.rig.channel, 0xFF, true));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

TEST(FnLockResolve, AMultiHostKeyboardIsNeverAskedForTheOtherFeature) {
  Direct d(keyboard({kFnInversionMultiHost, kFnInversionDefault, kHostsInfo}));
  auto got = d.run(write_state(d.rig.channel, 0xFF, true));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // One lookup costs a round trip, so finding the multi-host feature has to end the search.
  EXPECT_FALSE(asked_for(d, kFnInversionDefault));
  // sent also gives an empty list for a feature the device lacks. That is why the keyboard above
  // has both features, as otherwise this check would prove nothing.
  EXPECT_TRUE(sent(d, kFnInversionDefault).empty());
}

TEST(FnLockRead, DecodesTheInversionWithoutAskingTheHost) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    std::vector<std::uint8_t> reply;  // from p0
    std::optional<FnLockState> expected;
  };
  // Both fields of the state are true for a 0 byte, the current inversion first and the default
  // second. Multi-host replies start with the host, so 0x01, 0x01, 0x00 means off now and on by
  // default. The other feature starts with the inversion, so 0x01, 0x01 means off for both.
  const Case cases[] = {
      {"multi-host inverted", kFnInversionMultiHost, {0x01, 0x01, 0x00}, FnLockState{false, true}},
      {"multi-host not inverted", kFnInversionMultiHost, {0x01, 0x00, 0x01}, FnLockState{true, false}},
      {"default state inverted", kFnInversionDefault, {0x01, 0x01}, FnLockState{false, false}},
      {"inversion 2", kFnInversionDefault, {0x02, 0x00}, std::nullopt},
      {"default inversion 2", kFnInversionMultiHost, {0x01, 0x00, 0x02}, std::nullopt},
  };
  for (const auto& c : cases) {
    Direct d(keyboard({c.feature, kHostsInfo}));
    emu::Report reply = emu::long_report({0x11, 0, 0, 0});
    // The parameters start at byte 4, after the header, and the bytes past the given reply stay 0.
    for (std::size_t i = 0; i < c.reply.size(); ++i) reply[4 + i] = c.reply[i];
    d.fault(emu::Fault::Kind::Replace, c.feature, 0, reply);
    const core::hid::route::DeviceRoute route{core::hid::route::DeviceRoute::Direct{0x046D, 0xB35B}};
    auto got = d.run(read_state(d.rig.channel, route));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), DeviceError(E::UnsupportedResponse{DeviceOperation::ReadFnLock, c.feature})) << c.name;
    }
    // The keyboard does have hosts info, so a lookup would succeed. The read has to pass 0xFF for
    // the host and save that round trip.
    EXPECT_FALSE(asked_for(d, kHostsInfo)) << c.name;
    if (c.feature == kFnInversionMultiHost) {
      EXPECT_EQ(sent3(d, c.feature, 0), (Params{{0xFF, 0x00, 0x00}})) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillfen::device::write::fn_lock
