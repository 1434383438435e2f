/*
 * Drives a ButtonLifecycleWorker through its producer and checks what arrives at the Recorder and
 * in the captured log. The test side queues presses, releases and end messages, and the worker
 * thread handles them later, so effects are checked after waiting for a recorded call or a log
 * line, or after a shutdown. Gating an action in the Recorder keeps the worker inside that action
 * while more messages pile up behind it; opening the gate lets them drain. Cancellations show up
 * in the log with a button and a reason, while an ordinary release logs none.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/button/sink.hpp"
#include "agent_core/runtime/button/table.hpp"
#include "log/capture.hpp"
#include "agent_core/runtime/support.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::agent_core::runtime::button {
namespace {

using core::binding::Binding;
using core::binding::BindingButton;
using hook::linux::pointer::PointerTarget;

using namespace std::chrono_literals;
using core::binding::ActionKind;
using core::binding::KeyChord;
using core::binding::LongPressBinding;
using test::Recorder;
using test::wait_for_log;

const LifecycleControl back_button{BindingButton::Form::Back};
const LifecycleControl fwd_button{BindingButton::Form::Forward};
const LifecycleControl middle{BindingButton::Form::MiddleClick};
const KeyChord ctrl_c{0x04, 0x06};

// Shutdowns that should succeed get room on a busy 2-core machine.
ButtonTimings roomy(std::chrono::milliseconds hold = 500ms) {
  // The first value is how long a press lasts before its hold action fires, the second how long
  // shutdown() waits for the worker thread.
  return ButtonTimings{hold, 20s};
}

// Members initialise in declaration order, not in the order of the constructor's list: the log
// capture and the recorder must exist before the worker starts, and the worker before its producer
// is fetched. Destruction runs in reverse, so the capture outlasts the worker handle.
struct Fixture {
  explicit Fixture(ButtonTimings timings = roomy())
      : worker(ButtonLifecycleWorker::start(recorder, timings).value()), p(worker.producer()) {}
  log::ScopedCapture logs;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ButtonLifecycleWorker worker;
  ButtonLifecycleProducer p;
  PressSource hook = PressSource::hook(7);
};

// Gives one "button reason" string per cancellation, for example "Back Shutdown". Both fields are
// dereferenced unchecked, so a matching log entry must carry them.
std::vector<std::string> cancel_reasons(const log::ScopedCapture& logs) {
  std::vector<std::string> out;
  for (const auto& e : logs.find("button lifecycle canceled", kRuntimeTarget)) {
    out.push_back(log::to_text(*e.field("button")) + " " + log::to_text(*e.field("reason")));
  }
  // Sorted so that the expected lists need not depend on the order in which the worker ends
  // several lifecycles.
  std::sort(out.begin(), out.end());
  return out;
}

// Ids come from one counter shared by all producer threads: the first press takes 1, then four
// threads of 30 presses each compete for the rest.
TEST(ButtonWorker, PressIdsStartAtOneAndNeverRepeat) {
  Fixture f;
  const Binding none{ActionKind::None};
  auto first = f.p.press(f.hook, back_button, &none, CapturedTarget::unchecked());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->press_id, 1u);
  EXPECT_EQ(first->epoch, 0u);

  // One vector per thread, so the threads write without a lock; the array keeps its place while
  // they run, and the vectors are read only after the joins.
  std::vector<std::uint64_t> ids[4];
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&f, &mine] {
      for (int i = 0; i < 30; ++i) {
        // A press may be refused when the queue is full, so a thread can collect fewer than 30
        // ids. That is why the total is summed up below and not assumed to be 120.
        if (auto t = f.p.press(PressSource::current_hook_thread(), fwd_button, nullptr, CapturedTarget::unchecked())) {
          mine.push_back(t->press_id);
          f.p.release(t->source, fwd_button);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  std::size_t total = 0;
  for (auto& mine : ids) {
    all.insert(mine.begin(), mine.end());
    total += mine.size();
  }
  // The set drops duplicates, so equal sizes mean that no id was given out twice, within a thread
  // or across threads.
  EXPECT_EQ(all.size(), total);
  EXPECT_EQ(all.count(1), 0u);
}

TEST(ButtonWorker, HookThreadSourcesDifferPerThreadAndStayPerThread) {
  const PressSource here = PressSource::current_hook_thread();
  EXPECT_EQ(here, PressSource::current_hook_thread());
  std::optional<PressSource> a, b;
  // Joined at once, so the value is set before it is read, and this thread has ended before the
  // next one starts.
  std::thread([&] { a = PressSource::current_hook_thread(); }).join();
  std::thread([&] { b = PressSource::current_hook_thread(); }).join();
  EXPECT_NE(*a, here);
  EXPECT_NE(*a, *b);  // even when the OS hands out the same thread id again
}

// A plain binding runs when the button goes down, while a long press waits out its 30 ms hold. The
// "@dev-1" suffix comes from the session source's key; the hook source leaves none.
TEST(ButtonWorker, TapRunsAtPressAndLongPressHoldFiresWithoutInput) {
  Fixture f(roomy(30ms));
  const Binding copy{ActionKind::Copy};
  // The short action comes first, the hold action second. The button stays down past the hold, so
  // only Paste may run, and the later release must not add Cut.
  const Binding pair = Binding::long_press(LongPressBinding{ActionKind::Cut, ActionKind::Paste});
  const auto key = std::make_shared<const std::string>("dev-1");
  ASSERT_TRUE(f.p.press(PressSource::session(key, 3), back_button, &copy, CapturedTarget::unchecked()));
  ASSERT_TRUE(f.recorder->wait_calls(1));
  ASSERT_TRUE(f.p.press(f.hook, fwd_button, &pair, CapturedTarget::unchecked()));
  // No further input: the hold fires from the worker's own wake-ups.
  ASSERT_TRUE(f.recorder->wait_calls(2));
  f.p.release(f.hook, fwd_button);
  f.p.release(PressSource::session(key, 3), back_button);
  // Shutdown overtakes queued messages: let a last pulse show they are done.
  const Binding undo{ActionKind::Undo};
  f.p.pulse(PressSource::session(key, 3), middle, &undo, CapturedTarget::unchecked());
  ASSERT_TRUE(f.recorder->wait_calls(3));
  f.worker.shutdown();
  EXPECT_EQ(f.recorder->calls(), (std::vector<std::string>{"run Copy @dev-1", "run Paste", "run Undo @dev-1"}));
  EXPECT_TRUE(cancel_reasons(f.logs).empty()) << "releases end lifecycles silently";
}

// The hold is timed from the press, not from when the worker gets to the message. If it were timed
// from the handling, Undo would already be waiting in the queue and run before Paste.
TEST(ButtonWorker, DueHoldRunsBeforeMessagesDrainedInTheSameSweep) {
  Fixture f(roomy(30ms));
  const Binding pair = Binding::long_press(LongPressBinding{ActionKind::Copy, ActionKind::Paste});
  const Binding cut{ActionKind::Cut};
  const Binding undo{ActionKind::Undo};
  f.recorder->gate(ActionKind::Cut);
  ASSERT_TRUE(f.p.press(f.hook, back_button, &cut, CapturedTarget::unchecked()));
  ASSERT_TRUE(f.recorder->wait_calls(1));  // the worker is inside Cut
  // Queued behind Cut, so its hold cannot fire before the worker is free.
  ASSERT_TRUE(f.p.press(f.hook, fwd_button, &pair, CapturedTarget::unchecked()));
  // Read after press() has returned, so once the loop ends at least 30 ms have passed since the
  // press and the hold is due before Undo is queued.
  const auto deadline = Clock::now() + 30ms;
  while (Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(f.p.press(f.hook, middle, &undo, CapturedTarget::unchecked()));
  f.recorder->open();
  ASSERT_TRUE(f.recorder->wait_calls(3));
  EXPECT_EQ(f.recorder->calls(), (std::vector<std::string>{"run Cut", "run Paste", "run Undo"}));
}

// A full queue refuses the message and raises the epoch. Tickets carry the epoch of their press,
// so those from before the overflow stop counting, and the worker ends the matching lifecycles
// once it is free.
TEST(ButtonWorker, OverflowRaisesTheEpochAndInvalidatesActivePresses) {
  Fixture f;
  const Binding copy{ActionKind::Copy};
  f.recorder->gate(ActionKind::Copy);
  auto held = f.p.press(f.hook, back_button, &copy, CapturedTarget::unchecked());
  ASSERT_TRUE(held);
  ASSERT_TRUE(f.recorder->wait_calls(1));  // the worker is busy; nothing drains

  // The worker has already taken the press out, so the queue starts empty. Counting from 1 adds
  // kQueueCapacity - 1 messages, and the pulse below fills the last place.
  for (std::size_t i = 1; i < kQueueCapacity; ++i) ASSERT_TRUE(f.p.submit(CancelPress{*held}));
  // The last queued message, stamped with the epoch the two overflows below
  // lead to: once its action runs, the worker has drained the queue.
  const LifecycleEntry last{Tap{ActionKind::Undo}, CapturedTarget::unchecked(), PressTicket{1000, 2, f.hook, fwd_button}};
  ASSERT_TRUE(f.p.submit(Pulse{last, 2}));
  // The first refusal raises the epoch from 0 to 1, the refused press below raises it to 2, and
  // each logs one warning. The pulse was stamped with 2 so that it still counts when the worker
  // reaches it.
  EXPECT_FALSE(f.p.submit(CancelPress{*held}));
  EXPECT_EQ(f.p.epoch(), 1u);
  EXPECT_EQ(f.logs.count("button lifecycle queue full — invalidating active presses", kTarget), 1u);
  EXPECT_FALSE(f.p.press(f.hook, fwd_button, nullptr, CapturedTarget::unchecked()));
  EXPECT_EQ(f.logs.count("button lifecycle queue full — invalidating active presses", kTarget), 2u);

  // A ticket from before the overflow is refused without a message.
  EXPECT_FALSE(f.p.resolve_gesture(*held, ActionKind::Paste));
  EXPECT_EQ(f.logs.count("button lifecycle queue full — invalidating active presses", kTarget), 2u);

  f.recorder->open();
  ASSERT_TRUE(wait_for_log(f.logs, "button lifecycle canceled"));
  // Back is the only lifecycle that was active, since the Forward press never got into the queue.
  // The reason is the raised epoch, not the cancel messages queued for the same press.
  EXPECT_EQ(cancel_reasons(f.logs), (std::vector<std::string>{"Back Invalidated"}));
  ASSERT_TRUE(f.recorder->wait_calls(2));
  EXPECT_EQ(f.recorder->calls().back(), "run Undo");

  // Later presses carry the new epoch and work again.
  f.recorder->gate(ActionKind::None);
  auto later = f.p.press(f.hook, middle, nullptr, CapturedTarget::unchecked());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->epoch, 2u);
  // A press without a binding runs nothing by itself; it stays open until a gesture result such as
  // this one names the action.
  EXPECT_TRUE(f.p.resolve_gesture(*later, ActionKind::Redo));
  ASSERT_TRUE(f.recorder->wait_calls(3));
  EXPECT_EQ(f.recorder->calls().back(), "run Redo");
}

// Shutdown cancels what is still held, waits for the worker and turns the producers off, so later
// calls must be harmless.
TEST(ButtonWorker, ShutdownEndsLifecyclesAcknowledgesAndDisablesProducers) {
  Fixture f;
  ASSERT_TRUE(f.p.press(f.hook, back_button, nullptr, CapturedTarget::unchecked()));
  ASSERT_TRUE(f.p.press(f.hook, fwd_button, nullptr, CapturedTarget::unchecked()));
  // A message the worker handles after both presses: then both are active.
  const Binding copy{ActionKind::Copy};
  ASSERT_TRUE(f.p.press(f.hook, middle, &copy, CapturedTarget::unchecked()));
  ASSERT_TRUE(f.recorder->wait_calls(1));

  f.worker.shutdown();
  // Middle Click is listed although its Copy has already run: a lifecycle lasts until the release,
  // not until its action is done.
  EXPECT_EQ(cancel_reasons(f.logs),
            (std::vector<std::string>{"Back Shutdown", "Forward Shutdown", "Middle Click Shutdown"}));
  EXPECT_EQ(f.logs.count("button lifecycle worker did not shut down before the deadline"), 0u);
  EXPECT_FALSE(f.p.enabled());

  // Disabled producers discard silently; producer-built messages find the
  // worker gone, one warning each.
  EXPECT_FALSE(f.p.press(f.hook, back_button, nullptr, CapturedTarget::unchecked()));
  f.p.release(f.hook, back_button);
  EXPECT_EQ(f.logs.count("button lifecycle worker unavailable — event ignored"), 0u);
  // This call and the submit below do not stop at the disabled state as press and release do, so
  // each reaches the closed queue and logs a warning, two in all.
  f.p.cancel_press(PressTicket{1, 0, f.hook, back_button});
  EXPECT_FALSE(f.p.submit(EndHookSources{}));
  EXPECT_EQ(f.logs.count("button lifecycle worker unavailable — event ignored", kTarget), 2u);

  f.worker.shutdown();  // a second call returns at once
  EXPECT_EQ(f.recorder->calls(), (std::vector<std::string>{"run Copy"}));
}

// With a deadline of 50 ms and Copy blocked, shutdown() must log and return while the thread is
// still running. The inner block then destroys the worker handle before Copy is let go.
TEST(ButtonWorker, ShutdownGivesUpOnABusyWorkerAndTheWorkerFinishesAlone) {
  auto recorder = std::make_shared<Recorder>();
  auto gone = recorder->gone();
  log::ScopedCapture logs;
  {
    auto worker = ButtonLifecycleWorker::start(recorder, ButtonTimings{500ms, 50ms}).value();
    const Binding copy{ActionKind::Copy};
    recorder->gate(ActionKind::Copy);
    ASSERT_TRUE(worker.producer().press(PressSource::hook(1), back_button, &copy, CapturedTarget::unchecked()));
    ASSERT_TRUE(recorder->wait_calls(1));
    worker.shutdown();
    EXPECT_EQ(logs.count("button lifecycle worker did not shut down before the deadline", kTarget), 1u);
  }
  // The detached thread still owns its effects; it finishes once unblocked.
  recorder->open();
  std::weak_ptr<Recorder> watch = recorder;
  // With the test's own reference gone, only the worker thread keeps the Recorder alive, so the
  // future becoming ready shows that the thread has let go of it.
  recorder.reset();
  ASSERT_EQ(gone.wait_for(test::kGenerous), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  // The late thread still ends the Back lifecycle in the ordinary way, and the capture outside the
  // inner block is there to see it.
  EXPECT_EQ(logs.count("button lifecycle canceled"), 1u);
}

// Whatever ends a lifecycle, a chord that is down must come up exactly once. In the recorded calls
// "held A -> B" is one change, with "-" standing for no chord.
TEST(ButtonWorker, HeldChordsAreReleasedOnEveryEnd) {
  struct Case {
    std::string name;
    bool long_press;  // the chord is the hold of a long press
    std::function<void(Fixture&)> end;
    std::string reason;  // empty: an ordinary release
  };
  const std::vector<Case> cases = {
      {"release", false, [](Fixture& f) { f.p.release(f.hook, back_button); }, ""},
      {"release after the hold", true, [](Fixture& f) { f.p.release(f.hook, back_button); }, ""},
      {"end of the source", false, [](Fixture& f) { f.p.submit(EndSource{f.hook}); }, "SourceEnded"},
      {"end of the hook", true, [](Fixture& f) { f.p.submit(EndHookSources{}); }, "SourceEnded"},
      {"overflow epoch", false, [](Fixture& f) { f.p.invalidate_presses(); }, "Invalidated"},
      {"shutdown", true, [](Fixture& f) { f.worker.shutdown(); }, "Shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A short hold, so that the long press cases reach their chord quickly.
    Fixture f(roomy(20ms));
    const Binding chord = c.long_press
                              ? Binding::long_press(LongPressBinding{ActionKind::Copy, core::binding::Action::hold_shortcut(ctrl_c)})
                              : Binding{core::binding::Action::hold_shortcut(ctrl_c)};
    ASSERT_TRUE(f.p.press(f.hook, back_button, &chord, CapturedTarget::unchecked()));
    // The chord must be down before the case ends the press; a long press ended before its hold
    // would never have held it.
    ASSERT_TRUE(f.recorder->wait_calls(1));
    c.end(f);
    ASSERT_TRUE(f.recorder->wait_calls(2));
    EXPECT_EQ(f.recorder->calls(), (std::vector<std::string>{"held - -> Ctrl+C", "held Ctrl+C -> -"}));
    // The key-up call can be recorded before the cancellation is logged, so the worker is stopped
    // first to make the log complete. In the shutdown case this is the second call and does
    // nothing.
    f.worker.shutdown();
    EXPECT_EQ(cancel_reasons(f.logs), c.reason.empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{"Back " + c.reason});
  }
}

// Resolving the same ticket again replaces the held chord in one step, from Ctrl+C straight to
// Ctrl+V, without an empty state between them.
TEST(ButtonWorker, GestureHoldMovesTheChordAndARejectedTargetHoldsNothing) {
  Fixture f;
  const KeyChord ctrl_v{0x04, 0x19};
  auto t = f.p.press(f.hook, back_button, nullptr, CapturedTarget::unchecked());
  ASSERT_TRUE(t);
  ASSERT_TRUE(f.p.resolve_gesture(*t, core::binding::Action::hold_shortcut(ctrl_c)));
  ASSERT_TRUE(f.p.resolve_gesture(*t, core::binding::Action::hold_shortcut(ctrl_v)));
  f.p.release(f.hook, back_button);
  ASSERT_TRUE(f.recorder->wait_calls(3));
  EXPECT_EQ(f.recorder->calls(),
            (std::vector<std::string>{"held - -> Ctrl+C", "held Ctrl+C -> Ctrl+V", "held Ctrl+V -> -"}));

  f.recorder->set_verdict(TargetVerdict::rejected());
  auto u = f.p.press(f.hook, fwd_button, nullptr, CapturedTarget::unchecked());
  ASSERT_TRUE(u);
  ASSERT_TRUE(f.p.resolve_gesture(*u, core::binding::Action::hold_shortcut(ctrl_c)));
  const Binding copy{ActionKind::Copy};
  ASSERT_TRUE(f.p.press(f.hook, middle, &copy, CapturedTarget::unchecked()));  // handled after the gesture
  // Three calls were recorded above, so Copy as the fourth shows that the rejected hold recorded
  // nothing before it.
  ASSERT_TRUE(f.recorder->wait_calls(4));
  EXPECT_EQ(f.recorder->calls().back(), "run Copy");
}

TEST(ButtonWorker, ContextPassesEndPressesOfAnotherWindowOrProfile) {
  Fixture f;
  LifecycleEventSink sink(f.p);
  const PointerTarget a{PointerTarget::Kind::Window, 10, 0xA};
  ASSERT_TRUE(f.p.press(f.hook, back_button, nullptr, CapturedTarget::captured(a)));
  ASSERT_TRUE(f.p.press(f.hook, fwd_button, nullptr, CapturedTarget::unchecked()));
  // Back was captured on pid 10, window 0xA, which no longer matches. Forward has an unchecked
  // target and therefore outlives a change of window, but not the change of profile below.
  sink.submit_target_changed(PointerTarget{PointerTarget::Kind::Window, 11, 0xB});
  ASSERT_TRUE(wait_for_log(f.logs, "button lifecycle canceled"));
  EXPECT_EQ(cancel_reasons(f.logs), (std::vector<std::string>{"Back Invalidated"}));
  asio::io_context io;
  // The sink is a parameter and not a capture because a coroutine keeps its parameters in its own
  // frame, while captures live in the lambda object.
  kit::run_awaitable(io, [](LifecycleEventSink& s) -> asio::awaitable<bool> {
    co_await s.profile_changed();
    co_return true;
  }(sink));
  // Waits for two lines, since the first cancellation is still in the capture.
  ASSERT_TRUE(wait_for_log(f.logs, "button lifecycle canceled", 2));
  EXPECT_EQ(cancel_reasons(f.logs), (std::vector<std::string>{"Back Invalidated", "Forward Invalidated"}));
}

}  // namespace
}  // namespace quillfen::agent_core::runtime::button
