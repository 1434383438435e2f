// Gesture capture over the real channel and channel cache against an
// emulated mouse: arming, captured input, the session loop's ends and its
// re-arm, and the device left native afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/session/gesture.hpp"
#include "device/session/session_bench.hpp"

namespace quillfen::device::testing {
namespace {

using core::binding::BindingButton;
using Form = BindingButton::Form;
using session::GestureCaptureRequest;
using session::gesture::ArmedCapture;
namespace gs = session::gesture;

// The controls cover the different outcomes of arming: 0x00C3 can be diverted with raw XY, 0x0053
// and 0x00C4 can be diverted without it, and 0x0050 cannot be diverted at all.
emu::DeviceSpec mouse_spec(bool wireless_status = true) {
  emu::DeviceSpec s;
  s.features = {{kReprog, 6, 0}, {kWheel, 0, 0}};
  // Sessions re-arm after a reconnection when the device has this feature, so leaving it out gives
  // a mouse without that ability.
  if (wireless_status) s.features.push_back({emu::feature::kWirelessDeviceStatus, 0, 0});
  s.controls = {
      {.cid = 0x00C3, .task = 0x00A9, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable},
      {.cid = 0x0053, .task = 0x003C, .flags = emu::kDivertable},
      {.cid = 0x00C4, .task = 0x00C4, .flags = emu::kDivertable},
      {.cid = 0x0050, .task = 0x0038, .flags = 0x00},
  };
  return s;
}

GestureCaptureRequest request(std::vector<std::uint16_t> sources, std::vector<session::ControlButton> gesture_buttons,
                              std::vector<session::ControlButton> buttons, bool wheel = false) {
  GestureCaptureRequest r;
  r.gesture_sources = std::move(sources);
  r.gesture_buttons = std::move(gesture_buttons);
  r.buttons = std::move(buttons);
  r.thumbwheel = wheel;
  return r;
}

// Asks for more than the device allows: 0x0050 is dropped because it is not divertable. 0x00C4 is
// not named here but is captured too, as a DPI control found in the device's table. A session from
// this plan thus holds three controls and the wheel.
GestureCaptureRequest mouse_request() {
  GestureCaptureRequest r;
  r.gesture_sources = {0x00C3};
  r.buttons = {{0x0053, Form::Back}, {0x0050, Form::LeftClick}};
  r.thumbwheel = true;
  return r;
}

// Adds the arming step and the session's start to the session bench. A test that changes `timings`
// has to do so before `arm` or `start`, because the links are built from them there.
struct GestureBench : SessionBench {
  explicit GestureBench(emu::DeviceSpec spec = mouse_spec()) : SessionBench(std::move(spec)) {}

  RoutedChannel routed() const { return {direct_route(), served.channel}; }

  std::expected<ArmedCapture, gs::ArmFailure> arm(const GestureCaptureRequest& plan) {
    // The links are kept as a member because arming needs their input sender and the session later
    // takes over the whole of them.
    if (!inputs) links_.emplace(links(timings));
    return run(gs::arm(routed(), plan, cache, links_->inputs));
  }

  // Arms and starts the session.
  std::shared_ptr<Running<std::optional<session::capture_restore::PendingRestore>>> start(
      const GestureCaptureRequest& plan = mouse_request()) {
    auto armed = arm(plan);
    EXPECT_TRUE(armed.has_value());
    // The session now owns the links. What is left of them here is dropped, so the bench holds no
    // sender that could keep the watcher's queue open.
    auto running = spawn(gs::run_capture(std::move(*armed), std::move(*links_)));
    links_.reset();
    // Waiting for this message means that tests continue with a session that is running, not one
    // still being set up.
    EXPECT_TRUE(logged("control capture active"));
    return running;
  }

  session::CaptureTimings timings{};
  std::optional<session::SessionLinks> links_;
};

// Gives null when the event has no field of that name. The callers dereference the result
// directly, so they must ask for fields that the event carries.
const log::Field* field(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return &f;
  return nullptr;
}

// The watcher's end notice waits for `Gone`: it must come only once the
// last copy of the sender is dropped, here on another thread right after
// its last send, so no input can follow the notice.
TEST(GestureSession, TheSenderIsGoneOnlyAfterItsLastCopyAndEveryInput) {
  constexpr int kInputs = 100;
  std::atomic<int> seen{0};
  // The callback runs for each input sent, and `gone` reports the moment when no copy of the
  // sender is left.
  auto [sender, gone] = session::CaptureSender::to([&seen](const session::gesture::accum::CaptureInput&) { ++seen; });
  auto copy = sender;
  // The thread owns the second copy and drops it after its last send, while the first is dropped
  // on this thread. Either may go first.
  std::thread reader([copy = std::move(copy)]() mutable {
    for (int i = 0; i < kInputs; ++i)
      copy.send(session::gesture::accum::CaptureInput::make(session::gesture::accum::CaptureTag::ButtonPress, 0, 0, 0));
    { auto last = std::move(copy); }
  });
  { auto dropped = std::move(sender); }
  // An empty result means that the channel was closed, as opposed to a notice having been sent
  // through it.
  EXPECT_EQ(gone.blocking_recv(), std::nullopt);
  // Read before the join on purpose: joining first would make the count complete anyway and prove
  // nothing about when `gone` fires.
  EXPECT_EQ(seen.load(), kInputs);
  reader.join();
}

TEST(GestureSession, CapturedPressesGesturesAndTheWheelReachTheWatcherAndStopLeavesTheDeviceNative) {
  GestureBench b;
  auto running = b.start();
  // 0x0050 is missing because it lacks the divertable flag, and 0x00C4 is present although the
  // plan does not name it.
  EXPECT_EQ(b.device->diverted_controls(), (std::set<std::uint16_t>{0x00C3, 0x0053, 0x00C4}));
  EXPECT_TRUE(b.device->reporting(0x00C3)->raw_xy);
  EXPECT_TRUE(b.device->thumbwheel_diverted());
  EXPECT_TRUE(b.device->thumbwheel_inverted());  // default direction 0
  const auto started = b.logs.find("control capture active", gs::kTarget);
  ASSERT_EQ(started.size(), 1u);
  // These count what was armed, not what was asked for: the plan lists two buttons, of which one
  // could be diverted.
  for (auto [name, want] : {std::pair<std::string_view, std::uint64_t>{"gesture_sources", 1}, {"gesture_buttons", 0},
                            {"dpi_buttons", 1}, {"buttons", 1}})
    EXPECT_EQ(std::get<std::uint64_t>(field(started[0], name)->value), want) << name;
  EXPECT_TRUE(std::get<bool>(field(started[0], "wake_rearm")->value));

  // Arming announced the wheel's direction first.
  EXPECT_EQ(b.next_input(), CaptureInput::make(CaptureTag::ThumbwheelDirection, 0, 0, 0));

  b.device->press(0x0053);
  b.device->release(0x0053);
  EXPECT_EQ(b.next_inputs(2), (std::vector{button_input(CaptureTag::ButtonPress, Form::Back),
                                           button_input(CaptureTag::ButtonRelease, Form::Back)}));

  // Pressed, moved right for well over the gesture's 160 ms, released.
  b.device->gesture(0x00C3, std::vector<std::pair<std::int16_t, std::int16_t>>(12, {30, 0}), 40ms);
  // Twelve moves of 30 at 40 ms each make 360 units over 480 ms, so the swipe commits while the
  // button is held. Direction 3 is right, and no click follows at the release.
  EXPECT_EQ(b.next_inputs(3), (std::vector{button_input(CaptureTag::ButtonPress, Form::GestureButton),
                                           button_input(CaptureTag::Gesture, Form::GestureButton, 3),
                                           button_input(CaptureTag::ButtonRelease, Form::GestureButton)}));

  b.device->press(0x00C4);
  b.device->release(0x00C4);
  EXPECT_EQ(b.next_inputs(2), (std::vector{CaptureInput::make(CaptureTag::ButtonPress, 0, 5, 0),
                                           CaptureInput::make(CaptureTag::ButtonRelease, 0, 5, 0)}));

  // The rotation is kept as 16 bits, so -3 arrives as 0xFFFD.
  b.device->turn_thumbwheel(-3);
  b.device->tap_thumbwheel();
  EXPECT_EQ(b.next_inputs(2), (std::vector{CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, 0xFFFD, 18 | 120 << 16),
                                           CaptureInput::make(CaptureTag::ButtonPulse, 0, 6, 0)}));
  // Not diverted: the device keeps it.
  b.device->press(0x0050);
  // One native input in total also shows that the earlier presses of diverted controls were not
  // handled by the device itself.
  EXPECT_EQ(b.device->native_inputs().size(), 1u);

  // The running session publishes its channel here and takes it away again when it ends, as
  // checked below.
  EXPECT_TRUE(b.active->current.has_value());
  // An empty result means that the forced restore at the stop succeeded and nothing is owed.
  EXPECT_FALSE(b.finish(running).has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
  EXPECT_FALSE(b.device->reporting(0x00C3)->raw_xy);
  EXPECT_FALSE(b.device->thumbwheel_diverted());
  EXPECT_FALSE(b.active->current.has_value());
  EXPECT_EQ(b.logs.count("capture stopped", session::capture::kTarget), 1u);
  // Once the session is gone the watcher's queue closes.
  EXPECT_FALSE(b.next_input().has_value());
}

// Each case replaces the device's control table, arms once and compares the sorted-out groups, the
// divert order and the reporting flags the device ends up with.
TEST(GestureSession, ArmingDivertsWhatThePlanAsksAndTheDeviceAllows) {
  struct Case {
    const char* what;
    std::vector<emu::Control> controls;
    GestureCaptureRequest request;
    std::vector<std::uint16_t> sources, dpi;
    std::vector<std::uint16_t> gesture_buttons, buttons;
    std::vector<std::uint16_t> captured;  // divert order
  };
  // Raw XY capable, so that one control can serve both as a gesture button, when the plan names
  // it, and as a plain DPI control, when it does not.
  const emu::Control dpi{.cid = 0x00C4, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable};
  const Case cases[] = {
      {"a source needs raw XY",
       {{.cid = 0x00C3, .flags = emu::kDivertable},
        {.cid = 0x01A0, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable}},
       request({0x00C3, 0x01A0}, {}, {}),
       {0x01A0}, {}, {}, {}, {0x01A0}},
      {"a gesture button needs both flags",
       {{.cid = 0x0053, .flags = emu::kDivertable}, {.cid = 0x0056, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable}},
       request({}, {{0x0053, Form::Back}, {0x0056, Form::Forward}}, {}),
       {}, {}, {0x0056}, {}, {0x0056}},
      {"an id listed twice goes through its first capable entry",
       {{.cid = 0x0053, .flags = 0x00}, {.cid = 0x0053, .flags = emu::kDivertable}},
       request({}, {}, {{0x0053, Form::Back}}),
       {}, {}, {}, {0x0053}, {0x0053}},
      {"a DPI control the plan names as DpiToggle is a gesture button",
       {dpi},
       request({}, {{0x00C4, Form::DpiToggle}}, {}),
       {}, {}, {0x00C4}, {}, {0x00C4}},
      {"DPI controls come from the table",
       {dpi, {.cid = 0x00FD, .flags = emu::kDivertable}},
       request({}, {}, {}),
       {}, {0x00C4, 0x00FD}, {}, {}, {0x00C4, 0x00FD}},
      {"a source that is also a button is diverted once, with raw XY",
       {{.cid = 0x00C3, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable}},
       request({0x00C3}, {}, {{0x00C3, Form::GestureButton}}),
       {0x00C3}, {}, {}, {}, {0x00C3}},
      {"the order is sources, gesture buttons, DPI, buttons",
       {{.cid = 0x0053, .flags = emu::kDivertable}, dpi,
        {.cid = 0x0056, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable},
        {.cid = 0x00C3, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable}},
       request({0x00C3}, {{0x0056, Form::Forward}}, {{0x0053, Form::Back}}),
       {0x00C3}, {0x00C4}, {0x0056}, {0x0053}, {0x00C3, 0x0056, 0x00C4, 0x0053}},
  };
  for (const auto& c : cases) {
    auto spec = mouse_spec();
    spec.controls = c.controls;
    GestureBench b(spec);
    auto armed = b.arm(c.request);
    ASSERT_TRUE(armed) << c.what << ": " << armed.error().error.to_string();
    EXPECT_EQ(armed->gesture_sources, c.sources) << c.what;
    EXPECT_EQ(armed->dpi_buttons, c.dpi) << c.what;
    // The entries carry a binding along with the id, so the ids are pulled out for the comparison.
    std::vector<std::uint16_t> ids;
    for (const auto& e : armed->gesture_buttons) ids.push_back(e.cid);
    EXPECT_EQ(ids, c.gesture_buttons) << c.what;
    ids.clear();
    for (const auto& e : armed->buttons) ids.push_back(e.cid);
    EXPECT_EQ(ids, c.buttons) << c.what;
    ids.clear();
    for (const auto& e : armed->captured) ids.push_back(e.cid);
    EXPECT_EQ(ids, c.captured) << c.what;
    for (const auto cid : c.captured) {
      // Raw motion is expected for sources and gesture buttons alone. A DPI control or plain
      // button is diverted without it even when it is capable, as 0x00C4 is here.
      const bool raw = std::find(c.sources.begin(), c.sources.end(), cid) != c.sources.end() ||
                       std::find(c.gesture_buttons.begin(), c.gesture_buttons.end(), cid) != c.gesture_buttons.end();
      EXPECT_EQ(b.device->reporting(cid)->raw_xy, raw) << c.what << " " << cid;
      EXPECT_TRUE(b.device->reporting(cid)->divert) << c.what << " " << cid;
    }
  }
}

// Arms and runs the session in one task, as the watcher's capture task does.
asio::awaitable<std::optional<session::capture_restore::PendingRestore>> arm_and_run(
    RoutedChannel routed, GestureCaptureRequest plan, inventory::channel_cache::ChannelCache cache,
    session::SessionLinks links) {
  // The parameters are taken by value because the coroutine suspends and goes on after the
  // expression that supplied its arguments has ended.
  auto armed = co_await gs::arm(routed, plan, cache, links.inputs);
  // A failed arming gives the same empty result as a clean run. The test would still notice, since
  // the expected inputs would not arrive.
  if (!armed) co_return std::nullopt;
  auto owed = co_await gs::run_capture(std::move(*armed), std::move(links));
  co_return owed;
}

// A diverted control reports only to HID++: a click while arming still
// waits for a write's reply (this control's divert, or a later write) must
// reach the session once it runs.
TEST(GestureSession, AClickWhileArmingWaitsForAReplyReachesTheSession) {
  struct Case {
    const char* name;
    GestureCaptureRequest plan;
    std::uint16_t feature;
    std::uint8_t function;  // of the write whose reply is late
    // Tells from the device's own state that the write has taken effect, which happens before its
    // reply gets through.
    std::function<bool(const emu::HidppDevice&)> written;
    std::uint16_t clicked;
    std::vector<CaptureInput> inputs;
  };
  const Case cases[] = {
      {"its own divert",
       request({}, {}, {{0x0053, Form::Back}}),
       kReprog,
       3,
       [](const emu::HidppDevice& d) { return d.diverted_controls().contains(0x0053); },
       0x0053,
       {button_input(CaptureTag::ButtonPress, Form::Back), button_input(CaptureTag::ButtonRelease, Form::Back)}},
      {"the thumb wheel's write after it",
       request({0x00C3}, {}, {}, true),
       kWheel,
       2,
       [](const emu::HidppDevice& d) { return d.thumbwheel_diverted(); },
       0x00C3,
       {CaptureInput::make(CaptureTag::ThumbwheelDirection, 0, 0, 0),
        button_input(CaptureTag::ButtonPress, Form::GestureButton),
        button_input(CaptureTag::Gesture, Form::GestureButton, 4),
        button_input(CaptureTag::ButtonRelease, Form::GestureButton)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GestureBench b;
    // Only the reply is late: the device applies the write at once, which leaves an 800 ms window
    // in which the click can fall.
    b.device->add_fault({.kind = emu::Fault::Kind::Delay,
                         .match = {.byte2 = b.index(c.feature), .function = c.function},
                         .delay = 800ms});
    // The bench's own `start` cannot be used here, because it waits for arming to finish and the
    // click has to come before that.
    auto running = b.spawn(arm_and_run(b.routed(), c.plan, b.cache, b.links(b.timings)));
    // The device took the write; its reply is still on the way.
    ASSERT_TRUE(b.wait([&] { return c.written(*b.device); }));
    b.device->press(c.clicked);
    b.device->release(c.clicked);
    // In the wheel case the direction still comes first, although the click happened while arming
    // was unfinished. The click must follow whole, with its gesture event, 4, between press and
    // release.
    EXPECT_EQ(b.next_inputs(c.inputs.size()), c.inputs);
    EXPECT_EQ(b.device->native_inputs().size(), 0u);
    EXPECT_FALSE(b.finish(running).has_value());
  }
}

TEST(GestureSession, AFailedArmingRestoresWhatItHadChanged) {
  struct Case {
    const char* what;
    std::uint16_t feature;
    std::uint8_t function;
    // Narrows the fault to writes whose first parameter byte has this value; when empty, any call
    // of the function matches.
    std::optional<std::uint8_t> p0;
    // How many controls had been kept for restoring when arming failed. Each is written once by
    // arming and once by the restore, so 2 gives four writes.
    std::size_t captured;
  };
  // The haptic panel's write is the second and the only one whose first
  // parameter byte is 0x01.
  const Case cases[] = {
      {"second control's write", kReprog, 3, 0x01, 2},
      {"thumb-wheel reporting", kWheel, 2, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto spec = mouse_spec();
    spec.controls = {{.cid = 0x00C3, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable},
                     {.cid = 0x01A0, .flags = emu::kDivertable, .additional_flags = emu::kRawXyCapable}};
    GestureBench b(spec);
    emu::Fault f;
    f.kind = emu::Fault::Kind::RefuseV20;
    // The fault must hit the arming write but not the restore's later write to the same control,
    // or the job would remain pending.
    f.match = b.device->match(c.feature, c.function, c.p0);
    f.code = emu::err20::kHwError;
    b.device->add_fault(f);
    // The wheel is asked for in both cases, and it is armed after the controls, so its failure
    // comes when both are already diverted.
    auto armed = b.arm(request({0x00C3, 0x01A0}, {}, {}, true));
    ASSERT_FALSE(armed) << c.what;
    EXPECT_EQ(armed.error().error.tag(), 3u) << c.what;
    EXPECT_EQ(armed.error().error.to_string(), "HID++ protocol error: a HID++2.0 feature returned an error") << c.what;
    // The failure carries no job, because the restore was done as part of the failing call.
    EXPECT_FALSE(armed.error().pending.has_value()) << c.what;
    // Both controls were written back, the failed one too.
    EXPECT_EQ(b.sent(kReprog, 3).size(), c.captured * 2) << c.what;
    EXPECT_TRUE(b.device->diverted_controls().empty()) << c.what;
    EXPECT_FALSE(b.device->thumbwheel_diverted()) << c.what;
  }
}

// A failed getInfo does not end the arming. Without the device's default direction the wheel is
// diverted as it is, and the resolutions in each motion stay 0 where they would otherwise be 18
// and 120.
TEST(GestureSession, ThumbWheelWithoutInfoIsDivertedUninvertedAndAnnouncesNoDirection) {
  GestureBench b;
  emu::Fault f;
  f.kind = emu::Fault::Kind::ErrorV20;
  // Function 0 is the getInfo call. The call that sets the wheel's reporting is function 2 and
  // stays unaffected.
  f.match = b.device->match(kWheel, 0);
  f.code = emu::err20::kHwError;
  b.device->add_fault(f);
  auto running = b.start();
  EXPECT_TRUE(b.device->thumbwheel_diverted());
  EXPECT_FALSE(b.device->thumbwheel_inverted());
  EXPECT_EQ(b.logs.count("thumb wheel getInfo failed", gs::kArmTarget), 1u);
  b.device->turn_thumbwheel(2);
  // The first input is the motion, with the resolutions unknown.
  EXPECT_EQ(b.next_input(), CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, 2, 0));
  EXPECT_FALSE(b.finish(running).has_value());
}

TEST(GestureSession, UnreachableDeviceFailsWithItsIndexAndChangesNothing) {
  GestureBench b;
  b.device->sleep();
  auto armed = b.arm(mouse_request());
  ASSERT_FALSE(armed);
  // The index is the one the direct route uses, 0xFF, and the error keeps it so that the text can
  // name it.
  EXPECT_EQ(armed.error().error, session::CaptureError(session::CaptureError::DeviceUnreachable{0xFF}));
  EXPECT_EQ(armed.error().error.to_string(), "device at index 0xff did not respond to HID++");
  // Nothing had been diverted when the device failed to answer, so there is no job to keep.
  EXPECT_FALSE(armed.error().pending.has_value());
}

// With neither the controls feature nor the wheel, arming succeeds with an empty capture, and the
// session then just waits for its stop.
TEST(GestureSession, ANothingCapturableDeviceStillRunsUntilStopped) {
  auto spec = mouse_spec();
  spec.features = {{emu::feature::kWirelessDeviceStatus, 0, 0}};
  GestureBench b(spec);
  auto running = b.start();
  EXPECT_EQ(b.logs.count("no capturable controls — idle session", gs::kArmTarget), 1u);
  EXPECT_FALSE(b.finish(running).has_value());
  // Neither arming nor the end of the session may send a control write, as there was nothing to
  // divert or put back.
  EXPECT_EQ(b.sent(kReprog, 3).size(), 0u);
}

TEST(GestureSession, ChannelLossEndsTheSessionAndItsRestoreWaitsForAnotherChannel) {
  GestureBench b;
  auto running = b.start();
  // A change that leaves the channel serving the route changes nothing.
  auto other = b.bench.serve(emu::HidppDevice::direct(mouse_spec()));
  // Added with no routes, so the cache changes while the route is still served by the session's
  // own channel.
  b.cache.upsert(other.info.id, {}, other.channel);
  b.device->press(0x0053);
  ASSERT_TRUE(b.next_input());  // the direction report
  EXPECT_EQ(b.next_input(), button_input(CaptureTag::ButtonPress, Form::Back));
  // Checked after an input has come through, so the session has been seen working since the cache
  // changed.
  EXPECT_FALSE(running->done);

  // Now the route has lost its channel, which ends the session without a stop.
  b.cache.remove_node(b.served.info.id);
  ASSERT_TRUE(b.wait([&] { return running->done; }));
  EXPECT_EQ(b.logs.count("inventory replaced or removed capture channel — restarting session"), 1u);
  ASSERT_TRUE(running->result->has_value());
  const auto& owed = **running->result;
  // Unforced, so the job would wait if the same channel were to serve the route again, and runs
  // when a different one does.
  EXPECT_FALSE(owed.force);
  EXPECT_TRUE(owed.thumbwheel_index.has_value());
  ASSERT_TRUE(owed.captured);
  EXPECT_EQ(owed.captured->controls.size(), 3u);
  EXPECT_EQ(b.device->diverted_controls().size(), 3u);  // nothing written yet

  // Back on a fresh channel, the kept job runs there.
  auto fresh = b.bench.serve(b.device);
  // The new channel leads to the same emulated device, which is still diverted, and this entry
  // makes it the one that serves the route. That differs from the session's channel, so the
  // unforced job may now write.
  b.cache.upsert(fresh.info.id, {direct_route()}, fresh.channel);
  EXPECT_FALSE(b.run(session::capture_restore::restore_controls(owed, b.cache)).has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

// A stop restores the controls at once; a stop because the device went
// away (asleep, on another host) writes nothing and leaves the whole job
// owed, unforced, for when the device is back.
TEST(GestureSession, AStopRestoresUnlessTheDeviceIsAway) {
  struct Case {
    const char* what;
    session::StopCause cause;
    bool restored;
  };
  const Case cases[] = {{"a stop", session::StopCause::Stop, true},
                        {"the device away", session::StopCause::DeviceAway, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GestureBench b;
    auto running = b.start();
    ASSERT_TRUE(b.next_input());  // the direction report: armed
    // The writes made by arming. The count must stay the same when the device is away, which shows
    // that no restore was tried.
    const auto writes = b.sent(kReprog, 3).size();
    // Sent by hand so that the cause can be chosen for each case.
    b.stop->send(c.cause);
    b.stop.reset();
    ASSERT_TRUE(b.wait([&] { return running->done; }));
    ASSERT_TRUE(running->result.has_value());
    if (c.restored) {
      EXPECT_FALSE(running->result->has_value());
      EXPECT_TRUE(b.device->diverted_controls().empty());
      continue;
    }
    // The controls and the wheel are left diverted, and the returned job lists them so that a
    // later run can put them back.
    EXPECT_EQ(b.sent(kReprog, 3).size(), writes);
    EXPECT_EQ(b.device->diverted_controls().size(), 3u);
    EXPECT_TRUE(b.device->thumbwheel_diverted());
    ASSERT_TRUE(running->result->has_value());
    const auto& owed = **running->result;
    EXPECT_FALSE(owed.force);
    ASSERT_TRUE(owed.captured);
    EXPECT_EQ(owed.captured->controls.size(), 3u);
    EXPECT_TRUE(owed.thumbwheel_index.has_value());
  }
}

TEST(GestureSession, AStopWhileSuspendedIsSeenOnlyOnceIoResumes) {
  GestureBench b;
  auto running = b.start();
  // From here the loop does not act on the stop until the gate opens again, though the stop is
  // already waiting for it.
  b.gate.first.set_suspended(true);
  b.stop->send(session::StopCause::Stop);
  b.stop.reset();
  // The session waits for resumption; a report meanwhile is still captured
  // by the listener, which runs beside the loop.
  b.device->press(0x0053);
  ASSERT_TRUE(b.next_input());
  EXPECT_EQ(b.next_input(), button_input(CaptureTag::ButtonPress, Form::Back));
  EXPECT_FALSE(running->done);
  EXPECT_FALSE(b.logs.count("capture stopped"));
  // Once input and output resume, the waiting stop is taken up and leads to the usual restore,
  // with nothing owed.
  b.gate.first.set_suspended(false);
  ASSERT_TRUE(b.wait([&] { return running->done; }));
  EXPECT_FALSE(running->result->has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

TEST(GestureSession, AReconnectionReArmsAndReleasesWhatWasHeld) {
  GestureBench b;
  // Set before the start, and kept short so that the two re-arms do not slow the test.
  b.timings.rearm_pause = 20ms;
  auto running = b.start();
  // Takes the wheel's direction report off the queue, so the press is the next input.
  ASSERT_TRUE(b.next_input());
  b.device->press(0x0053);
  EXPECT_EQ(b.next_input(), button_input(CaptureTag::ButtonPress, Form::Back));
  b.device->clear_requests();

  b.device->reconnect();
  // The held button is released rather than left stuck.
  EXPECT_EQ(b.next_input(), button_input(CaptureTag::ButtonRelease, Form::Back));
  // The controls and the wheel are written one after another, so the wait asks for both before the
  // flags are checked.
  ASSERT_TRUE(b.wait([&] { return b.device->diverted_controls().size() == 3 && b.device->thumbwheel_diverted(); }));
  EXPECT_EQ(b.logs.count("device reconnected — re-arming capture", session::capture::kTarget), 1u);
  EXPECT_TRUE(b.device->reporting(0x00C3)->raw_xy);
  EXPECT_FALSE(b.device->reporting(0x0053)->raw_xy);
  // A second broadcast re-arms again.
  b.device->reconnect();
  // Waits for the second message first. The state asked for below already held after the first
  // re-arm, so it alone could not show that another one had begun.
  ASSERT_TRUE(b.logged("device reconnected — re-arming capture", 2));
  ASSERT_TRUE(b.wait([&] { return b.device->diverted_controls().size() == 3 && b.device->thumbwheel_diverted(); }));
  EXPECT_FALSE(b.finish(running).has_value());
}

// The session runs as usual without the feature; it merely reports that it will not re-arm on a
// wake.
TEST(GestureSession, WithoutWirelessStatusThereIsNoWakeReArm) {
  GestureBench b(mouse_spec(false));
  auto running = b.start();
  const auto started = b.logs.find("control capture active", gs::kTarget);
  EXPECT_FALSE(std::get<bool>(field(started.at(0), "wake_rearm")->value));
  EXPECT_FALSE(b.finish(running).has_value());
}

TEST(GestureSession, LivenessPingsCountAnswersAndRestartAfterTwoMisses) {
  struct Case {
    const char* what;
    emu::Fault::Kind fault;
    bool restarts;
  };
  const Case cases[] = {
      {"an error reply is an answer", emu::Fault::Kind::ErrorV20, false},
      {"two unanswered pings restart", emu::Fault::Kind::Drop, true},
  };
  for (const auto& c : cases) {
    GestureBench b;
    // A short interval, set before the start, so that several pings fall within the test.
    b.timings.liveness = 30ms;
    emu::Fault f;
    f.kind = c.fault;
    f.match = b.device->match(emu::feature::kRoot, 1);
    f.code = emu::err20::kBusy;
    // The fault has to outlast every ping counted below, so it is not limited to a number of
    // requests.
    f.count = -1;
    auto running = b.start();
    b.device->clear_requests();
    // Added after the session is running, so that arming is not affected, and after the clearing,
    // so that the pings counted are those that met the fault.
    b.device->add_fault(f);
    const auto pings = [&] { return b.sent(emu::feature::kRoot, 1).size(); };
    if (c.restarts) {
      ASSERT_TRUE(b.wait([&] { return running->done; })) << c.what;
      // Exactly two: the second miss ends the session before a third ping goes out.
      EXPECT_EQ(pings(), 2u) << c.what;
      EXPECT_EQ(b.logs.count("capture channel stopped delivering — restarting session on a fresh channel"), 1u);
      // Still served: the restore was forced and done.
      EXPECT_FALSE(running->result->has_value()) << c.what;
      EXPECT_TRUE(b.device->diverted_controls().empty()) << c.what;
    } else {
      // Three error replies are more than the two misses that would end a session, so an error
      // cannot have been counted as a miss.
      ASSERT_TRUE(b.wait([&] { return pings() >= 3; })) << c.what;
      EXPECT_FALSE(running->done) << c.what;
      EXPECT_FALSE(b.finish(running).has_value()) << c.what;
    }
  }
}

// At its end a session clears the active capture if it is still its own. An entry that names
// another channel by then must survive.
TEST(GestureSession, TheEndLeavesAnActiveCaptureOfAnotherChannelAlone) {
  GestureBench b;
  auto running = b.start();
  ASSERT_TRUE(b.active->current.has_value());
  auto other = b.bench.serve(emu::HidppDevice::direct(mouse_spec()));
  // Stands in for another session that has taken over the same route on a different channel.
  b.active->current = RoutedChannel{direct_route(), other.channel};
  b.finish(running);
  ASSERT_TRUE(b.active->current.has_value());
  EXPECT_EQ(b.active->current->channel, other.channel);
}

}  // namespace
}  // namespace quillfen::device::testing
