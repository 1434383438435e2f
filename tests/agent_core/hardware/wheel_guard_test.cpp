// Another reader of the node (the kernel's HID++ driver, at every connect)
// sets the wheel mode after our write: the configured change holds in the
// end.
#include "agent_core/hardware/wheel_guard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent_core/hardware/volatile_reapply.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "agent_core/hardware/writers.hpp"
#include "kit/log_text.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using hidpp::feature::hires_wheel::WheelModeChange;
using hidpp::feature::hires_wheel::WheelResolution;
using namespace testing;

constexpr std::uint16_t kGuardedWheel = emu::feature::kHiResWheel;
constexpr std::uint8_t kKernelSoftwareId = 1;

// What the kernel's driver leaves at connect: high resolution, not inverted.
emu::DeviceSpec as_the_kernel_left_it() {
  auto s = emu::presets::mouse();
  s.wheel_mode = 0x02;
  return s;
}

// Another reader's setMode request on `node`, by default the kernel's:
// high resolution, not inverted.
void foreign_sets_mode(emu::Node& node, std::uint8_t device_index, const emu::HidppDevice& device,
                       std::uint8_t software_id = kKernelSoftwareId, std::uint8_t mode = 0x02) {
  const auto index = device.feature_index(kGuardedWheel);
  ASSERT_TRUE(index);
  node.foreign_request(
      emu::short_report({emu::kShortId, device_index, *index, static_cast<std::uint8_t>(0x20 | software_id), mode}));
}

// A mouse as the kernel left it, paired in Bolt slot 1 or attached directly,
// with the node the kernel's requests arrive on.
struct KernelsMouse {
  explicit KernelsMouse(bool direct)
      : paired(w.pair(1, as_the_kernel_left_it())),
        mouse(direct ? *w.direct : *paired),
        node(direct ? *w.direct_rig.node : *w.receiver_rig.node),
        route(direct ? direct_route() : bolt_slot(1)),
        device_index(direct ? 0xFF : 1) {}
  void kernel_writes() { foreign_sets_mode(node, device_index, mouse); }
  void foreign_writes(std::uint8_t software_id, std::uint8_t mode) {
    foreign_sets_mode(node, device_index, mouse, software_id, mode);
  }

  Writers w{as_the_kernel_left_it()};
  std::shared_ptr<emu::HidppDevice> paired;
  emu::HidppDevice& mouse;
  emu::Node& node;
  core::hid::route::DeviceRoute route;
  std::uint8_t device_index;
};

using Write = std::function<void(Writers&, const core::hid::route::DeviceRoute&, const WheelModeChange&)>;
const Write kReapply = [](Writers& w, const core::hid::route::DeviceRoute& route, const WheelModeChange& c) {
  spawn_volatile_reapply(w.job(route), c, std::nullopt, std::nullopt);
};
const Write kReload = [](Writers& w, const core::hid::route::DeviceRoute& route, const WheelModeChange& c) {
  spawn_wheel_mode_write(w.job(route), c);
};

TEST(WheelGuard, TheKernelsLaterModeWriteIsUndone) {
  const WheelModeChange inverted{WheelModeChange::Inversion{true}};
  const WheelModeChange low_inverted{WheelModeChange::ResolutionAndInversion{WheelResolution::Low, true}};
  struct Case {
    const char* name;
    bool direct;
    WheelModeChange change;
    // The write that lands before the kernel's.
    Write write;
    emu::WheelMode wanted;
  };
  const Case cases[] = {
      {"wake re-apply, paired mouse", false, inverted, kReapply, {false, true, true}},
      {"wake re-apply, direct mouse", true, inverted, kReapply, {false, true, true}},
      {"reload, paired mouse", false, low_inverted, kReload, {false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelsMouse k(c.direct);
    auto& w = k.w;
    auto& mouse = k.mouse;
    const auto& route = k.route;

    c.write(w, route, c.change);
    ASSERT_TRUE(mouse.wait_until([&] { return mouse.wheel_mode() == c.wanted; })) << kit::events_text(w.capture);
    ASSERT_TRUE(w.wait_for("native wheel mode written"));

    // The mode as our first request after the kernel's finds it: the
    // guard's write may land before this thread looks again.
    std::mutex seen_lock;
    std::optional<emu::WheelMode> seen;
    mouse.on_request([&](std::span<const std::uint8_t> r) {
      if ((r[3] & 0x0F) == kKernelSoftwareId) return;
      std::lock_guard lock(seen_lock);
      if (!seen) seen = mouse.wheel_mode();
    });
    k.kernel_writes();
    EXPECT_TRUE(mouse.wait_until([&] { return mouse.wheel_mode() == c.wanted; })) << kit::events_text(w.capture);
    EXPECT_TRUE(w.wait_for("native wheel mode written", 2)) << kit::events_text(w.capture);
    mouse.on_request({});
    std::lock_guard lock(seen_lock);
    ASSERT_EQ(seen, std::optional(emu::WheelMode{false, true, false}));
  }
}

// The kernel resets the wheel at every connect it sees, never for the
// user: each of its writes that leaves the mode otherwise is undone, one
// write of ours for each. A program the user runs (another software id)
// is undone once per arming.
TEST(WheelGuard, EachOfTheKernelsWritesIsUndoneAnotherProgramsOncePerArming) {
  constexpr std::uint8_t kOtherProgram = 0x07;
  constexpr std::string_view kAgain = "wheel mode set by another program — writing it again";
  struct Step {
    std::uint8_t software_id;
    std::uint8_t mode;
    bool undone;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the kernel, three times",
       {{kKernelSoftwareId, 0x02, true}, {kKernelSoftwareId, 0x02, true}, {kKernelSoftwareId, 0x02, true}}},
      // Its write that leaves the wheel inverted needs no answer.
      {"the kernel, once as configured", {{kKernelSoftwareId, 0x06, false}, {kKernelSoftwareId, 0x02, true}}},
      {"another program twice, then the kernel",
       {{kOtherProgram, 0x02, true}, {kOtherProgram, 0x02, false}, {kKernelSoftwareId, 0x02, true}}},
  };
  const WheelModeChange inverted{WheelModeChange::Inversion{true}};
  const emu::WheelMode wanted{false, true, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelsMouse k(false);
    kReapply(k.w, k.route, inverted);
    ASSERT_TRUE(k.mouse.wait_until([&] { return k.mouse.wheel_mode() == wanted; })) << kit::events_text(k.w.capture);
    ASSERT_TRUE(k.w.wait_for("native wheel mode written"));

    std::size_t undone = 0;
    for (const auto& step : c.steps) {
      k.foreign_writes(step.software_id, step.mode);
      if (!step.undone) continue;
      ++undone;
      ASSERT_TRUE(k.w.wait_for(kAgain, undone)) << kit::events_text(k.w.capture);
      ASSERT_TRUE(k.w.wait_for("native wheel mode written", undone + 1)) << kit::events_text(k.w.capture);
    }
    EXPECT_EQ(k.mouse.wheel_mode(), wanted);
    EXPECT_EQ(k.w.find(kAgain).size(), undone) << kit::events_text(k.w.capture);
  }
}

// Another program's mode write is answered only while the connect that
// armed the guard settles; after that it is the user's change and holds
// until the next connect. The kernel's are answered whenever they come.
TEST(WheelGuard, AnotherProgramsWriteIsAnsweredOnlyWhileTheConnectSettles) {
  constexpr std::uint8_t kOtherProgram = 0x07;
  struct Case {
    const char* name;
    std::chrono::milliseconds settling;
    std::uint8_t software_id;
    bool answered;
  };
  const Case cases[] = {
      {"another program while the connect settles", 60s, kOtherProgram, true},
      {"another program after the connect settled", 0ms, kOtherProgram, false},
      {"the kernel after the connect settled", 0ms, kKernelSoftwareId, true},
  };
  const WheelModeChange inverted{WheelModeChange::Inversion{true}};
  const emu::WheelMode wanted{false, true, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelsMouse k(false);
    const auto wheel = k.mouse.feature_index(kGuardedWheel);
    ASSERT_TRUE(wheel);
    const std::shared_ptr<hidpp::channel::HidppChannel>& channel = k.w.receiver_rig.channel;
    WriteTimings timings;
    timings.wheel_guard_settling = c.settling;
    const WheelGuardFired fired = arm_wheel_guard(WheelGuardArm{
        {k.route, channel}, *wheel, inverted, k.w.ctx.registries.generations.wheel_mode.begin(k.route),
        WheelGuardSource{k.w.ctx.receiver_access, k.w.ctx.gate, k.device_index, timings}});

    k.foreign_writes(c.software_id, 0x02);
    // The reader takes reports in order: once a later reply of ours is in,
    // the guard has seen the other program's.
    const hidpp::feature::FeatureHandle handle{channel, k.device_index, *wheel};
    auto mode = kit::run_awaitable(k.w.io, hidpp::feature::hires_wheel::get_wheel_mode(handle), kEventLimit);
    ASSERT_TRUE(mode);
    EXPECT_EQ(fired(), c.answered);
    if (c.answered) {
      ASSERT_TRUE(k.w.wait_for("native wheel mode written")) << kit::events_text(k.w.capture);
      EXPECT_TRUE(k.mouse.wait_until([&] { return k.mouse.wheel_mode() == wanted; }));
    } else {
      EXPECT_EQ(k.mouse.wheel_mode(), (emu::WheelMode{false, true, false}));
      EXPECT_TRUE(k.w.find("wheel mode set by another program — writing it again").empty());
    }
  }
}

// The kernel's write can also land between our write and its read-back: the
// read-back then disagrees, yet the change holds once the guard writes it
// again, so nothing warns.
TEST(WheelGuard, TheKernelsModeWriteBeforeOurReadBackIsNoFailure) {
  const WheelModeChange inverted{WheelModeChange::Inversion{true}};
  struct Case {
    const char* name;
    bool direct;
    Write write;
  };
  const Case cases[] = {
      {"wake re-apply, paired mouse", false, kReapply},
      {"reload, direct mouse", true, kReload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelsMouse k(c.direct);
    const auto wheel = k.mouse.feature_index(kGuardedWheel);
    ASSERT_TRUE(wheel);

    // After our setMode, the kernel's is served just before our next getMode.
    std::atomic<bool> ours_written = false;
    std::atomic<bool> kernel_wrote = false;
    k.mouse.on_request([&](std::span<const std::uint8_t> r) {
      if (r[2] != *wheel || (r[3] & 0x0F) == kKernelSoftwareId) return;
      const auto function = r[3] >> 4;
      if (function == 2) ours_written = true;
      if (function == 1 && ours_written && !kernel_wrote.exchange(true)) k.kernel_writes();
    });

    c.write(k.w, k.route, inverted);
    ASSERT_TRUE(k.w.wait_for("wheel mode set by another program — writing it again")) << kit::events_text(k.w.capture);
    ASSERT_TRUE(k.w.wait_for("wheel mode write superseded by a newer one")) << kit::events_text(k.w.capture);
    EXPECT_TRUE(k.w.wait_for("native wheel mode written")) << kit::events_text(k.w.capture);
    EXPECT_TRUE(k.mouse.wait_until([&] {
      return k.mouse.wheel_mode() == emu::WheelMode{false, true, true};
    })) << kit::events_text(k.w.capture);
    EXPECT_TRUE(kernel_wrote);
    EXPECT_TRUE(k.w.find("wheel mode write failed").empty()) << kit::events_text(k.w.capture);
    k.mouse.on_request({});
  }
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
