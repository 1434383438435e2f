// The raw Litra write over the real native transport, reaching emulated
// lights through a fake sysfs tree.
#include "device/write/litra.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "device/channel/route.hpp"
#include "device/inventory/standalone.hpp"
#include "hid/bench.hpp"
#include "hid/hooked_transport.hpp"
#include "log/capture.hpp"

namespace quillfen::device::write::litra {
namespace {

using namespace std::chrono_literals;
using core::hid::route::DeviceRoute;
using hid::testing::Bench;
using hid::testing::find_info;
using hid::testing::HookedTransport;
using kit::run_awaitable;
namespace emulator = kit::emulator;
using C = LitraCommand;

using channel::raw_route::kLitraModels;
using channel::raw_route::kLitraUsage;
using channel::raw_route::kLitraUsagePage;
using channel::raw_route::LitraModel;

constexpr LitraModel kGlow = kLitraModels[0];
constexpr LitraModel kBeam = kLitraModels[1];

// Serves one emulated light as node 0 and works out its route once. Commands go through a
// HookedTransport around the bench's transport, which counts enumerations and opens and can make
// writes hang. Tests reach further lights by the order in which they were served.
class LitraRaw : public ::testing::Test {
 protected:
  LitraRaw() {
    light_ = emulator::Litra::glow();
    node_ = &bench_.serve(light_);
    transport_ = std::make_shared<HookedTransport>(bench_.transport());
    route_ = route_of(*node_);
    // Counting starts here, so the numbers in the tests cover only what the commands themselves
    // cause.
    transport_->enumerations = 0;
  }

  // The route the inventory would give the node's light interface.
  DeviceRoute route_of(const kit::sysfs::Node& node) {
    auto list = run_awaitable(io_, bench_.transport()->enumerate_nodes());
    EXPECT_TRUE(list);
    auto info = list ? find_info(*list, node, kLitraUsagePage, kLitraUsage) : std::nullopt;
    // EXPECT and not ASSERT, since an ASSERT returns without a value and does not compile here.
    // The early return below keeps a missing node from being dereferenced.
    EXPECT_TRUE(info);
    if (!info) return DeviceRoute{DeviceRoute::RawHid{}};
    return DeviceRoute{DeviceRoute::RawHid{info->vendor_id, info->product_id, info->usage_page, info->usage_id,
                                           inventory::standalone::raw_identity(*info)}};
  }

  // Runs one command to its end on the fixture's own io_context. All calls in a test share locks_,
  // so a lock left behind by one would be seen by the next.
  std::expected<void, DeviceError> apply(LitraModel model, DeviceRoute route, LitraCommand command,
                                         LitraTimings timings = {}) {
    return run_awaitable(io_, apply_raw_command(*transport_, locks_, model, std::move(route), command, timings));
  }

  Bench bench_;
  asio::io_context io_;
  std::shared_ptr<emulator::Litra> light_;
  const kit::sysfs::Node* node_ = nullptr;
  std::shared_ptr<HookedTransport> transport_;
  DeviceRoute route_{DeviceRoute::RawHid{}};
  route_locks::RouteLocks locks_;
};

TEST_F(LitraRaw, WritesOneReportToTheLightOfTheRoute) {
  // A second light of the other model is never the one written.
  bench_.serve(emulator::Litra::beam());
  log::ScopedCapture cap;
  ASSERT_TRUE(apply(kGlow, route_, {C::Power{true}}));
  ASSERT_TRUE(apply(kGlow, route_, {C::BrightnessPercent{50}}));
  // Both reports must have arrived before the state is read, because the light handles them on its
  // own side of the transport.
  ASSERT_TRUE(bench_.served(0).wait_received(2));
  // The 50 percent arrives as the native level 135, so the percentage is converted and not sent as
  // it is. No command sets the temperature, which therefore stays at 4000.
  EXPECT_EQ(light_->state(), (emulator::LightState{true, 135, 4000}));
  EXPECT_TRUE(bench_.served(1).received().empty());
  const auto applied = cap.find("applied raw Litra command", kTarget);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].level, log::Level::Debug);
  EXPECT_EQ(log::to_text(*applied[0].field("route")), route_.to_string());
  // Found afresh and opened for each write.
  EXPECT_EQ(transport_->enumerations, 2);
  EXPECT_EQ(transport_->raw_opens, 2);
}

// Refused from the route, the model or the value alone: the transport is
// never asked.
TEST_F(LitraRaw, RefusalsBeforeTheTransport) {
  // Each copy differs from the working route in a single field, so the refusal can only come from
  // that field.
  auto other = route_;
  std::get<DeviceRoute::RawHid>(other.value).product_id = 0xC902;
  auto other_usage = route_;
  std::get<DeviceRoute::RawHid>(other_usage.value).usage_id = 0x0602;
  struct Case {
    const char* name;
    LitraModel model;
    DeviceRoute route;
    LitraCommand command;
    DeviceError expected;
  };
  const Case cases[] = {
      {"bolt slot", kGlow, DeviceRoute{DeviceRoute::Bolt{"ABCD", 1}}, {C::Power{true}},
       DeviceError::LightUnsupported{"raw_hid_route"}},
      {"direct", kGlow, DeviceRoute{DeviceRoute::Direct{0x046D, 0xC900}}, {C::Power{true}},
       DeviceError::LightUnsupported{"raw_hid_route"}},
      {"other product", kGlow, other, {C::Power{true}}, DeviceError::LightUnsupported{"raw_hid_route"}},
      {"other usage", kGlow, other_usage, {C::Power{true}}, DeviceError::LightUnsupported{"raw_hid_route"}},
      {"other model", kBeam, route_, {C::Power{true}}, DeviceError::LightUnsupported{"litra_model"}},
      {"percent 101", kGlow, route_, {C::BrightnessPercent{101}},
       DeviceError::InvalidLightValue{"brightness_percent", 101}},
      {"kelvin 2750", kGlow, route_, {C::TemperatureKelvin{2750}},
       DeviceError::InvalidLightValue{"temperature_kelvin", 2750}},
      {"native 251", kGlow, route_, {C::BrightnessNative{251}}, DeviceError::InvalidLightValue{"brightness_native", 251}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = apply(c.model, c.route, c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
  }
  // Counted over all the cases: one that got as far as looking for a node would raise it.
  EXPECT_EQ(transport_->enumerations, 0);
  EXPECT_TRUE(bench_.served(0).received().empty());
}

TEST_F(LitraRaw, UnpluggedLightIsNotFound) {
  // The route was built while the light was still there, so it is well formed. The command passes
  // the early checks, looks for the node and finds none.
  bench_.tree().remove(*node_);
  auto r = apply(kGlow, route_, {C::Power{true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::DeviceNotFound{}));
  EXPECT_EQ(transport_->raw_opens, 0);
}

TEST_F(LitraRaw, TwoMatchingNodesWriteNothing) {
  // The same light twice: one serial, two nodes.
  bench_.serve(emulator::Litra::glow());
  // The test depends on this: if the second light had an identity of its own, only one node would
  // match and the write would simply succeed.
  ASSERT_EQ(route_of(*bench_.tree().nodes()[1]), route_);
  log::ScopedCapture cap;
  auto r = apply(kGlow, route_, {C::Power{true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::AmbiguousRawDevice{}));
  const auto warned = cap.find("multiple raw HID nodes matched one route", channel::route::kTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  // The warning carries no fields, so the route and its identity must not be added to it.
  EXPECT_TRUE(warned[0].fields.empty());
  // The choice is refused before opening, so neither of the two lights is touched, not even the
  // first match.
  EXPECT_EQ(transport_->raw_opens, 0);
  EXPECT_TRUE(bench_.served(0).received().empty());
  EXPECT_TRUE(bench_.served(1).received().empty());
}

TEST_F(LitraRaw, TransportFailuresBecomeHidErrors) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string text;
  };
  // A failed write is used up; a refused open stays, so it comes last.
  const Case cases[] = {
      {"node vanished under the write", [&] { bench_.io().fail_writes(EIO); },
       "HID transport error: the HID device is not connected"},
      {"write refused", [&] { bench_.io().fail_writes(ENODEV); }, "HID transport error: No such device (os error 19)"},
      {"open refused", [&] { bench_.io().fail_open(node_->dev_path, EACCES); },
       "HID transport error: Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto r = apply(kGlow, route_, {C::Power{true}});
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<DeviceError::Hid>()) << r.error().debug();
    EXPECT_EQ(r.error().to_string(), c.text);
  }
  // None of the three attempts delivered a report, the two that got as far as opening the node
  // included.
  EXPECT_TRUE(bench_.served(0).received().empty());
}

TEST_F(LitraRaw, WriteThatNeverCompletesTimesOut) {
  transport_->hang_writes = true;
  // Only the write limit is shortened; the other timings keep their defaults.
  auto r = apply(kGlow, route_, {C::Power{true}}, {.write = 50ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Light}));
  // The route's lock went with the write: the next one goes through.
  transport_->hang_writes = false;
  // Were the lock still held by the write that hung, this command could not get through.
  EXPECT_TRUE(apply(kGlow, route_, {C::Power{true}}));
}

// Writes to a light nobody else knows take its lock for the write only:
// identity text a client made up leaves no entry behind.
TEST_F(LitraRaw, WritesLeaveNoLockBehind) {
  DeviceRoute made_up = route_;
  // Only the identity changes, so the route passes the early checks and fails at the node search.
  // That leaves the lock table as the thing to look at after a failed command.
  std::get<DeviceRoute::RawHid>(made_up.value).identity = "serial:nobody";
  auto r = apply(kGlow, made_up, {C::Power{true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), DeviceError(DeviceError::DeviceNotFound{}));
  ASSERT_TRUE(apply(kGlow, route_, {C::Power{true}}));
  // Both ways out are covered: the made-up route failed and the real one succeeded, and neither
  // may stay in the table. Otherwise it would grow with each new identity a client sends.
  EXPECT_FALSE(locks_.tracks(made_up));
  EXPECT_FALSE(locks_.tracks(route_));
}

}  // namespace
}  // namespace quillfen::device::write::litra
