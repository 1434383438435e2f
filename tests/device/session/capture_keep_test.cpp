// Another program on the node (a settings tool, another software id) writes
// the reporting of a control a session holds diverted: the session diverts
// it again, once per such write, until the program has taken it back too
// often within the window; then the control is left to it, said once, and
// shown as not captured until the device connects again.
#include <gtest/gtest.h>

#include <mutex>

#include "device/session/gesture.hpp"
#include "device/session/session_bench.hpp"
#include "kit/log_text.hpp"

namespace quillfen::device::testing {
namespace {

using core::binding::BindingButton;
using Form = BindingButton::Form;
namespace gs = session::gesture;
constexpr std::uint16_t kGesture = 0x00C3;
constexpr std::uint16_t kBack = 0x0053;
constexpr std::uint16_t kDpi = 0x00C4;
constexpr std::uint8_t kOtherProgram = 0x0B;
constexpr std::string_view kName = "MX Master 3";
constexpr std::string_view kGivenUp =
    "another program keeps resetting control 0x00C3 on MX Master 3; its binding is off until the device connects "
    "again";
constexpr std::string_view kAgain = "control reporting reset by another program — diverting it again";

emu::DeviceSpec keep_mouse_spec() {
  emu::DeviceSpec s;
  s.features = {{kReprog, 6, 0}, {emu::feature::kWirelessDeviceStatus, 0, 0}};
  s.controls = {
      {.cid = kGesture, .task = 0x00A9, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable},
      {.cid = kBack, .task = 0x003C, .flags = emu::kDivertable},
      {.cid = kDpi, .task = 0x00C4, .flags = emu::kDivertable},
  };
  return s;
}

session::GestureCaptureRequest keep_request() {
  session::GestureCaptureRequest r;
  r.gesture_sources = {kGesture};
  r.buttons = {{kBack, Form::Back}};
  r.dpi_buttons = false;
  return r;
}

struct KeepBench : SessionBench {
  explicit KeepBench(session::CaptureTimings t) : SessionBench(keep_mouse_spec()) {
    auto l = links(t);
    l.device_name = std::string(kName);
    l.report_controls = [this](const std::vector<session::ControlState>& states) {
      std::lock_guard lock(reported_lock);
      reported = states;
    };
    auto armed = run(gs::arm({direct_route(), served.channel}, keep_request(), cache, l.inputs));
    EXPECT_TRUE(armed.has_value());
    running = spawn(gs::run_capture(std::move(*armed), std::move(l)));
    EXPECT_TRUE(logged("control capture active"));
  }

  // Another program's setCidReporting for `cid` on the same node.
  void other_program_writes(std::uint16_t cid, std::uint8_t flags) {
    bench.bench().served(0).foreign_request(
        emu::long_report({emu::kLongId, 0xFF, index(kReprog), static_cast<std::uint8_t>(0x30 | kOtherProgram),
                          static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid), flags}));
  }
  // Our reporting writes for `cid`.
  std::size_t our_writes(std::uint16_t cid) const {
    std::size_t n = 0;
    for (const auto& r : device->requests())
      if (r.size() > 5 && r[2] == index(kReprog) && (r[3] >> 4) == 3 && (r[3] & 0x0F) != kOtherProgram &&
          r[4] == (cid >> 8) && r[5] == (cid & 0xFF))
        ++n;
    return n;
  }
  bool diverted_as_ours() const {
    const auto r = device->reporting(kGesture);
    return r && r->divert && r->raw_xy;
  }
  std::vector<session::ControlState> last_report() {
    std::lock_guard lock(reported_lock);
    return reported;
  }
  bool reported_as(bool gesture_captured) {
    return wait([&] {
      return last_report() ==
             std::vector<session::ControlState>{{kGesture, gesture_captured}, {kBack, true}};
    });
  }

  std::mutex reported_lock;
  std::vector<session::ControlState> reported;
  std::shared_ptr<Running<std::optional<session::capture_restore::PendingRestore>>> running;
};

TEST(CaptureKeep, AnotherProgramsResetIsUndoneUntilItKeepsAtItWithinTheWindow) {
  struct Case {
    const char* name;
    std::chrono::steady_clock::duration window;
    bool fourth_given_up;
  };
  const Case cases[] = {
      {"four within a minute", std::chrono::minutes(1), true},
      // Each reset alone in its window is undone.
      {"each alone in its window", std::chrono::nanoseconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::CaptureTimings t;
    t.take_back_window = c.window;
    t.rearm_pause = 1ms;
    KeepBench b(t);
    ASSERT_TRUE(b.reported_as(true));
    const auto armed = b.our_writes(kGesture);

    for (std::size_t reset = 1; reset <= 3; ++reset) {
      SCOPED_TRACE(reset);
      // Not diverted, raw XY off, as a settings tool writes it at its start.
      b.other_program_writes(kGesture, 0x22);
      ASSERT_TRUE(b.wait([&] { return b.our_writes(kGesture) == armed + reset && b.diverted_as_ours(); }))
          << kit::events_text(b.logs);
      ASSERT_TRUE(b.logged(kAgain, reset));
      EXPECT_TRUE(b.reported_as(true));
      if (reset == 1) {
        b.device->press(kGesture);
        b.device->release(kGesture);
        // The press, then what its release without motion makes of it.
        const auto inputs = b.next_inputs(2);
        ASSERT_EQ(inputs.size(), 2u);
        EXPECT_EQ(inputs[0], button_input(CaptureTag::ButtonPress, Form::GestureButton));
      }
    }

    b.other_program_writes(kGesture, 0x22);
    if (!c.fourth_given_up) {
      EXPECT_TRUE(b.wait([&] { return b.our_writes(kGesture) == armed + 4 && b.diverted_as_ours(); }));
      EXPECT_TRUE(b.logged(kAgain, 4));
      EXPECT_EQ(b.logs.count(kGivenUp), 0u);
      EXPECT_FALSE(b.finish(b.running).has_value());
      continue;
    }
    ASSERT_TRUE(b.logged(kGivenUp)) << kit::events_text(b.logs);
    const auto warned = b.logs.find(kGivenUp, session::capture::kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_TRUE(b.reported_as(false));
    EXPECT_FALSE(b.device->reporting(kGesture)->divert);
    // A fifth write changes nothing; the other button is still ours.
    b.other_program_writes(kGesture, 0x22);
    b.device->press(kBack);
    // What the gesture button's motionless release made may still be queued
    // ahead of it.
    bool back_pressed = false;
    for (int i = 0; i < 3 && !back_pressed; ++i) {
      const auto in = b.next_input();
      if (!in) break;
      back_pressed = *in == button_input(CaptureTag::ButtonPress, Form::Back);
    }
    EXPECT_TRUE(back_pressed);

    // The device connects again: the control is ours again.
    b.device->reconnect();
    ASSERT_TRUE(b.wait([&] { return b.diverted_as_ours(); })) << kit::events_text(b.logs);
    EXPECT_TRUE(b.reported_as(true));
    EXPECT_EQ(b.logs.count(kGivenUp), 1u);
    EXPECT_FALSE(b.finish(b.running).has_value());
    EXPECT_TRUE(b.last_report().empty());
  }
}

TEST(CaptureKeep, OnlyAWriteThatTakesOurControlIsAnsweredAndAGivenUpControlIsNotRestored) {
  session::CaptureTimings t;
  KeepBench b(t);
  ASSERT_TRUE(b.reported_as(true));
  const auto armed = b.our_writes(kGesture);
  // Diverted with raw XY, as we hold it; and a control we do not hold.
  b.other_program_writes(kGesture, 0x33);
  b.other_program_writes(kDpi, 0x02);
  for (std::size_t reset = 1; reset <= 3; ++reset) {
    // Divert off alone: raw XY is left as it was.
    b.other_program_writes(kGesture, 0x02);
    ASSERT_TRUE(b.wait([&] { return b.our_writes(kGesture) == armed + reset; })) << kit::events_text(b.logs);
  }
  EXPECT_EQ(b.our_writes(kDpi), 0u);
  ASSERT_TRUE(b.logged(kAgain, 3));
  b.other_program_writes(kGesture, 0x02);
  ASSERT_TRUE(b.logged(kGivenUp)) << kit::events_text(b.logs);
  EXPECT_TRUE(b.reported_as(false));
  // The end hands back what is still ours, and leaves the given-up control
  // to the program that took it.
  EXPECT_FALSE(b.finish(b.running).has_value());
  EXPECT_EQ(b.our_writes(kGesture), armed + 3);
  EXPECT_FALSE(b.device->reporting(kBack)->divert);
  EXPECT_EQ(b.logs.count(kAgain), 3u);
}

}  // namespace
}  // namespace quillfen::device::testing
