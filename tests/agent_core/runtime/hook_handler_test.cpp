/*
 * Feeds input events to an InputHookHandler and checks two results: the returned flag, true when
 * the event is taken and false when it passes on, and the effects that follow. The handler looks
 * up bindings in the shared hook maps and hands work to real button and scroll workers, whose
 * output ends in a Recorder and a Wheel. The flag is known at once, but the effects come from
 * other threads. Tests therefore read them through settled_calls() or wait for them with a time
 * limit.
 */
#include "agent_core/runtime/hook.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_core/runtime/support.hpp"
#include "core/gesture.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::runtime::hook {
namespace {

using core::binding::ActionKind;
using quillfen::hook::linux::HookEvent;

using namespace std::chrono_literals;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::GestureDirection;
using core::binding::LongPressBinding;
using quillfen::hook::linux::ButtonEvent;
using quillfen::hook::linux::MotionEvent;
using quillfen::hook::linux::ScrollEvent;
using Form = BindingButton::Form;
using test::Recorder;

HookEvent down(Form b) { return ButtonEvent{b, true}; }
HookEvent up(Form b) { return ButtonEvent{b, false}; }
HookEvent wheel(double x, double y) { return ScrollEvent{core::ScrollDelta::lines(x, y)}; }

// The entries have no lock: the tests read them on the thread that feeds the handler.
struct Monitor final : InputMonitor {
  std::atomic<bool> on{true};
  std::vector<MonitorEntry> entries;
  bool recording() const noexcept override { return on; }
  void try_record(MonitorEntry e) noexcept override { entries.push_back(std::move(e)); }
};

// The emitter is called on the scroll worker's thread while the test reads, so both sides take the
// mutex. It also holds a pointer to this object, which must outlive the worker.
struct Wheel {
  std::mutex m;
  std::vector<core::ScrollDelta> out;
  scroll::ScrollEmitter emitter() {
    return [this](core::ScrollDelta d) {
      std::lock_guard lock(m);
      out.push_back(d);
    };
  }
  double sum_y() {
    std::lock_guard lock(m);
    double s = 0;
    for (const auto& d : out) s += d.y;
    return s;
  }
};

struct Rig {
  // By default the wheel speed is unchanged, so the handler leaves wheel events alone. The button
  // hold of one hour keeps long presses from coming due during a test.
  explicit Rig(orchestrator::HookMaps maps = {}, std::uint8_t prefs = scroll::preferences::pack(false, 14),
               HandlerTimings timings = {})
      : buttons(button::ButtonLifecycleWorker::start(recorder, button::ButtonTimings{1h, 20s}).value()),
        scrolling(scroll::ScrollWorker::start(scroll::preferences::cell(prefs), wheel.emitter(),
                                              scroll::ScrollTimings{100ms, 8ms, 20s})
                      .value()),
        hook_maps(orchestrator::make_shared_table<orchestrator::HookMaps>(std::move(maps))),
        handler({buttons.producer(), scrolling.producer(), monitor, hook_maps},
                rt::mpsc<ActionRequest>(kActionQueueCapacity).first, timings) {}

  // Returns one flag per event, in the order they were fed.
  std::vector<bool> feed(const std::vector<HookEvent>& events) {
    std::vector<bool> consumed;
    for (const auto& e : events) consumed.push_back(handler.on_input_event(e));
    return consumed;
  }
  // Every call the worker made for what was fed so far: a pulse from a
  // source of its own marks the end.
  std::vector<std::string> settled_calls() {
    // The worker handles messages in order, so once this pulse has been recorded, everything fed
    // before it is done. Its session source and key keep it apart from the hook's presses. It
    // needs a running worker; after a shutdown the mark would never arrive.
    const Binding none{ActionKind::None};
    buttons.producer().pulse(button::PressSource::session(std::make_shared<const std::string>("sync"), 0),
                             button::LifecycleControl{Form::LeftClick}, &none, CapturedTarget::unchecked());
    const std::string mark = fmt::format("run {} @sync", core::binding::Action());
    EXPECT_TRUE(recorder->wait_until([&](const auto& c) { return !c.empty() && c.back() == mark; }));
    auto calls = recorder->calls();
    // Takes off the mark, so that callers see only their own calls.
    calls.pop_back();
    return calls;
  }

  // Order matters: the recorder, monitor and wheel are built before the workers that use them and
  // destroyed after them. The handler comes last because it takes producers from both workers.
  log::ScopedCapture logs;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<Monitor> monitor = std::make_shared<Monitor>();
  Wheel wheel;
  button::ButtonLifecycleWorker buttons;
  scroll::ScrollWorker scrolling;
  orchestrator::HookMapsLock hook_maps;
  InputHookHandler handler;
};

orchestrator::HookMaps taps(core::binding::ButtonBindingTable t) {
  orchestrator::HookMaps m;
  m.tap_bindings = std::move(t);
  return m;
}
orchestrator::HookMaps gestures(core::binding::ButtonDirectionTables g) {
  orchestrator::HookMaps m;
  m.gesture_maps = std::move(g);
  return m;
}

// A release follows the fate of its press: both are taken or both pass, and a release without a
// seen press passes. Bindings that amount to the button's native click are left to the system,
// except for a long press, which must be taken because its outcome is not known when the button
// goes down.
TEST(HookHandler, ButtonsOverBindings) {
  struct Case {
    std::string name;
    orchestrator::HookMaps maps;
    std::vector<HookEvent> events;
    std::vector<bool> consumed;
    std::vector<std::string> calls;
  };
  // In the gesture click case the motion of (3, 4) is too small for a swipe, so the release runs
  // the click entry. The motion itself is not taken, so the flags read true, false, true.
  const std::vector<Case> cases = {
      {"left, right and task buttons pass whatever the bindings",
       taps({{Form::LeftClick, Binding{ActionKind::Copy}},
             {Form::RightClick, Binding{ActionKind::Copy}},
             {Form::DpiToggle, Binding{ActionKind::Copy}}}),
       {down(Form::LeftClick), up(Form::LeftClick), down(Form::RightClick), up(Form::RightClick),
        down(Form::DpiToggle), up(Form::DpiToggle)},
       {false, false, false, false, false, false},
       {}},
      {"back on its native click passes", taps({{Form::Back, Binding{ActionKind::MouseBack}}}),
       {down(Form::Back), up(Form::Back)}, {false, false}, {}},
      {"unbound back passes", {}, {down(Form::Back), up(Form::Back)}, {false, false}, {}},
      {"back bound to copy is taken with its release", taps({{Form::Back, Binding{ActionKind::Copy}}}),
       {down(Form::Back), up(Form::Back)}, {true, true}, {"run Copy"}},
      {"a gesture map whose click is native passes",
       taps({{Form::Forward, Binding::gestures({{GestureDirection::Click, ActionKind::MouseForward}})}}),
       {down(Form::Forward), up(Form::Forward)}, {false, false}, {}},
      {"a long press is taken even with a native short action",
       taps({{Form::MiddleClick, Binding::long_press(LongPressBinding{ActionKind::MiddleClick, ActionKind::Copy})}}),
       {down(Form::MiddleClick), up(Form::MiddleClick)}, {true, true}, {"run Middle Click"}},
      {"a release whose press was not seen passes", taps({{Form::Back, Binding{ActionKind::Copy}}}),
       {up(Form::Back)}, {false}, {}},
      {"gesture click runs the click entry",
       gestures({{Form::Back, {{GestureDirection::Click, ActionKind::Paste}, {GestureDirection::Up, ActionKind::Cut}}}}),
       {down(Form::Back), MotionEvent{3, 4}, up(Form::Back)}, {true, false, true}, {"run Paste"}},
      {"gesture click without a click entry runs the native click",
       gestures({{Form::Back, {{GestureDirection::Up, ActionKind::Cut}}}}), {down(Form::Back), up(Form::Back)},
       {true, true}, {"run Back (Button 4)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.maps);
    EXPECT_EQ(r.feed(c.events), c.consumed);
    EXPECT_EQ(r.settled_calls(), c.calls);
  }
}

// One line for two events: only the press is logged.
TEST(HookHandler, TakenPressLogsTheBinding) {
  Rig r(taps({{Form::Back, Binding{ActionKind::Copy}}}));
  r.feed({down(Form::Back), up(Form::Back)});
  auto e = r.logs.find("button → handling binding", kTarget);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(log::to_text(*e[0].field("button")), "Back");
  EXPECT_EQ(log::to_text(*e[0].field("action")), "Copy");
}

// If the handler cannot read the maps or hand over the press, the event must pass on, and so must
// its release, or the system would see half a click.
TEST(HookHandler, BusyHookMapsOrARefusingWorkerLetThePressAndItsReleaseThrough) {
  {
    Rig r(taps({{Form::Back, Binding{ActionKind::Copy}}}));
    std::promise<void> holding, done;
    std::thread writer([&] {
      // Holds the write lock from the first promise to the second. The second is fulfilled only
      // after the press has been fed, so a handler that waited for the lock would hang the test.
      r.hook_maps->write([&](orchestrator::HookMaps&) {
        holding.set_value();
        done.get_future().wait();
      });
    });
    holding.get_future().wait();
    EXPECT_EQ(r.feed({down(Form::Back)}), std::vector<bool>{false});
    done.set_value();
    writer.join();
    // The maps can be read again and Back is bound to Copy, but the release still passes because
    // its press did.
    EXPECT_EQ(r.feed({up(Form::Back)}), std::vector<bool>{false});
    EXPECT_EQ(r.settled_calls(), std::vector<std::string>{});
  }
  {
    Rig r(taps({{Form::Back, Binding{ActionKind::Copy}}}));
    r.buttons.shutdown();
    EXPECT_EQ(r.feed({down(Form::Back), up(Form::Back)}), (std::vector<bool>{false, false}));
  }
}

// The swipe is decided during the motion, not at the release. Motion is reported as passed, so the
// pointer is not frozen while a gesture is under way.
TEST(HookHandler, GestureSwipeResolvesOnceAndThePointerKeepsMoving) {
  Rig r(gestures({{Form::Forward, {{GestureDirection::Up, ActionKind::Cut}, {GestureDirection::Click, ActionKind::Paste}}},
                  {Form::Back, {{GestureDirection::Click, ActionKind::Undo}}}}));
  EXPECT_EQ(r.feed({down(Form::Forward)}), std::vector<bool>{true});
  const auto pressed = Clock::now();  // after the gesture's start
  // The accumulator judges motion only after its minimum duration.
  while (Clock::now() < pressed + core::gesture::GestureThresholds::min_duration) std::this_thread::yield();
  // Two upward steps of 60 plus the release give a single Cut: after the first decision, neither
  // further motion nor the release adds an action.
  EXPECT_EQ(r.feed({MotionEvent{0, -60}, MotionEvent{0, -60}, up(Form::Forward)}), (std::vector<bool>{false, false, true}));
  // A swipe in a direction without an entry runs the click entry.
  r.feed({down(Form::Back)});
  const auto again = Clock::now();
  while (Clock::now() < again + core::gesture::GestureThresholds::min_duration) std::this_thread::yield();
  // The swipe goes right, for which Back has no entry, so its click entry Undo runs. The log still
  // names the real direction and counts it as a swipe, not as a click.
  r.feed({MotionEvent{80, 0}, up(Form::Back)});
  EXPECT_EQ(r.settled_calls(), (std::vector<std::string>{"run Cut", "run Undo"}));
  auto swipes = r.logs.find("gesture swipe → executing bound action", kTarget);
  ASSERT_EQ(swipes.size(), 2u);
  EXPECT_EQ(log::to_text(*swipes[0].field("dir")), "Up");
  EXPECT_EQ(log::to_text(*swipes[1].field("dir")), "Right");
  EXPECT_EQ(r.logs.count("gesture click → executing bound action"), 0u);
}

// While Back holds the gesture, Forward is handled through its plain binding. Once the held
// gesture is old enough to count as stale, the newer button takes over instead.
TEST(HookHandler, SecondGestureButtonIsPlainUntilTheTakeover) {
  const auto maps = [] {
    auto m = gestures({{Form::Back, {{GestureDirection::Click, ActionKind::Paste}}},
                       {Form::Forward, {{GestureDirection::Click, ActionKind::Undo}}}});
    // Forward needs an entry here as well, because as a second button it is looked up in the tap
    // bindings and not in the gesture maps.
    m.tap_bindings = {{Form::Forward, Binding::gestures({{GestureDirection::Click, ActionKind::Undo}})}};
    return m;
  }();
  {
    Rig r(maps);
    EXPECT_EQ(r.feed({down(Form::Back), down(Form::Forward), up(Form::Forward), up(Form::Back)}),
              (std::vector<bool>{true, true, true, true}));
    // Undo comes first because Forward is finished while Back is still down; Paste follows when
    // Back is released as a click.
    EXPECT_EQ(r.settled_calls(), (std::vector<std::string>{"run Undo", "run Paste"}));
  }
  {
    // With a limit of zero the Back gesture is stale as soon as Forward goes down. Back is
    // canceled, so its later release runs no Paste.
    Rig r(maps, scroll::preferences::pack(false, 14), HandlerTimings{0s});
    r.feed({down(Form::Back), down(Form::Forward), up(Form::Forward), up(Form::Back)});
    EXPECT_EQ(r.settled_calls(), (std::vector<std::string>{"run Undo"}));
    auto canceled = r.logs.find("button lifecycle canceled");
    ASSERT_EQ(canceled.size(), 1u);
    EXPECT_EQ(log::to_text(*canceled[0].field("reason")), "StaleHold");
  }
}

TEST(HookHandler, WheelScaledByTheSensitivity) {
  struct Case {
    std::string name;
    std::uint8_t prefs;
    HookEvent event;
    bool consumed;
    double emitted_y;
  };
  // The value 14 leaves the speed as it is and 28 doubles it, so 1.5 lines become 3.0. An event is
  // taken only if the worker will emit something in its place; otherwise the original passes on.
  const std::vector<Case> cases = {
      {"unchanged speed passes untouched", scroll::preferences::pack(false, 14), wheel(0, 1), false, 0},
      {"doubled, emitted at once", scroll::preferences::pack(false, 28), wheel(0.5, 1.5), true, 3.0},
      {"zero in both axes passes", scroll::preferences::pack(false, 28), wheel(0, 0), false, 0},
      {"pixels pass", scroll::preferences::pack(false, 28), ScrollEvent{core::ScrollDelta::pixels(0, 4)}, false, 0},
      {"not finite passes", scroll::preferences::pack(false, 28), wheel(0, std::nan("")), false, 0},
      {"smooth takes even the unchanged speed", scroll::preferences::pack(true, 14), wheel(0, 2), true, 2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({}, c.prefs);
    EXPECT_EQ(r.handler.on_input_event(c.event), c.consumed);
    // Smooth scrolling may spread the distance over several emissions, so the sum is compared and
    // not a single event. The small tolerance allows for rounding in that sum.
    if (c.consumed) {
      const auto limit = Clock::now() + test::kGenerous;
      while (std::abs(r.wheel.sum_y() - c.emitted_y) > 1e-9 && Clock::now() < limit) std::this_thread::yield();
      EXPECT_NEAR(r.wheel.sum_y(), c.emitted_y, 1e-9);
    }
    r.scrolling.shutdown();
  }
  // x is never scaled.
  Rig r({}, scroll::preferences::pack(false, 28));
  ASSERT_TRUE(r.handler.on_input_event(wheel(0.5, 1)));
  const auto limit = Clock::now() + test::kGenerous;
  while (r.wheel.sum_y() == 0 && Clock::now() < limit) std::this_thread::yield();
  // Stopped before the list is examined, so no emission can arrive later. The lock comes after the
  // last sum_y(), which takes the same mutex itself.
  r.scrolling.shutdown();
  std::lock_guard lock(r.wheel.m);
  ASSERT_EQ(r.wheel.out.size(), 1u);
  EXPECT_EQ(r.wheel.out[0].x, 0.5);
  // A stopped worker takes nothing.
  EXPECT_FALSE(r.handler.on_input_event(wheel(0, 1)));
}

// The monitor sees events as they came in: the wheel entry says 1.0 although the speed is doubled,
// and the left click is recorded although it passes.
TEST(HookHandler, MonitorRecordsButtonsAndRawWheelButNotMotion) {
  Rig r({}, scroll::preferences::pack(false, 28));
  r.feed({down(Form::LeftClick), MotionEvent{1, 1}, wheel(0.25, 1), up(Form::LeftClick)});
  EXPECT_EQ(r.monitor->entries, (std::vector<MonitorEntry>{MonitorButton{"Left Click", true}, MonitorWheel{0.25f, 1.0f},
                                                            MonitorButton{"Left Click", false}}));
  // With recording off the press adds nothing, so the count stays at three.
  r.monitor->on = false;
  r.feed({down(Form::Back)});
  EXPECT_EQ(r.monitor->entries.size(), 3u);
}

// The end of the thread stands in for the release that will never come, so a chord held from that
// thread does not stay down.
TEST(HookHandler, AHookThreadThatEndsReleasesWhatItHeld) {
  const core::binding::KeyChord ctrl_c{0x04, 0x06};
  Rig r(taps({{Form::Back, Binding{core::binding::Action::hold_shortcut(ctrl_c)}}}));
  std::thread hook_thread([&] {
    EXPECT_TRUE(r.handler.on_input_event(down(Form::Back)));
    // Waits for the chord to go down first, so that the end of the thread has something to let go.
    ASSERT_TRUE(r.recorder->wait_calls(1));
    r.handler.on_hook_thread_end();
  });
  hook_thread.join();
  ASSERT_TRUE(r.recorder->wait_calls(2));
  EXPECT_EQ(r.recorder->calls(), (std::vector<std::string>{"held - -> Ctrl+C", "held Ctrl+C -> -"}));
  // Waited for separately, as the recorded key-up does not prove that the cancellation has been
  // logged yet.
  ASSERT_TRUE(test::wait_for_log(r.logs, "button lifecycle canceled"));
  EXPECT_EQ(log::to_text(*r.logs.find("button lifecycle canceled")[0].field("reason")), "SourceEnded");
}

}  // namespace
}  // namespace quillfen::agent_core::runtime::hook
