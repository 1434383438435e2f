/*
 * Feeds events into a LifecycleTable and compares the outcomes as short strings. The helpers build
 * presses, releases and tickets with epoch stamp 0, and times count from one fixed point, so
 * nothing depends on the real clock. One table-driven test covers single events after a given
 * history; the others follow a table through epoch changes, hold deadlines and the ordering of a
 * sweep. Outcomes are appended to the list passed in, which is why the tests clear it between
 * steps.
 */
#include "agent_core/runtime/button/table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillfen::agent_core::runtime::button {
namespace {

using core::binding::Binding;
using core::binding::BindingButton;
using hook::linux::pointer::PointerTarget;

using namespace std::chrono_literals;
using core::binding::ActionKind;
using Kind = PointerTarget::Kind;

// A constant instead of now(), so deadlines can be compared exactly.
const Clock::time_point t0 = Clock::time_point() + 1000s;

PressSource hook_a() { return PressSource::hook(1); }
PressSource hook_b() { return PressSource::hook(2); }
// A fresh string each time: sources compare keys by content.
PressSource session(std::uint64_t epoch = 5) {
  // The epoch is part of the source's identity as well: session() and session(6) are two sources,
  // and ending one leaves the other's presses alone.
  return PressSource::session(std::make_shared<const std::string>("dev"), epoch);
}
const LifecycleControl back{BindingButton::Form::Back};
const LifecycleControl fwd{BindingButton::Form::Forward};

PointerTarget window(std::uint32_t pid, std::uint64_t id) { return PointerTarget{Kind::Window, pid, id}; }

// The defaults give a press of Back from the first hook source with an unchecked target; cases
// override only what they are about.
LifecycleEntry entry(std::uint64_t id, PendingPress pending, PressSource source = hook_a(),
                     LifecycleControl control = back, CapturedTarget target = CapturedTarget::unchecked()) {
  return LifecycleEntry{std::move(pending), target, PressTicket{id, 0, std::move(source), control}};
}
PendingPress tap(ActionKind a) { return Tap{a}; }
// Takes the time of the press, but the value stores the deadline, 500 ms later. Copy is the action
// of a short press, Paste that of a hold.
PendingPress long_press(Clock::time_point pressed = t0) {
  return LongPress{ActionKind::Copy, ActionKind::Paste, pressed + 500ms};
}
Press press(LifecycleEntry e) { return Press{std::move(e), 0}; }
// The time matters for long presses: compared with the deadline, it decides between the tap and
// the hold action.
Release release(Clock::time_point at, PressSource source = hook_a(), LifecycleControl control = back) {
  return Release{std::move(source), control, at, 0};
}
// Matches the ticket that entry() builds from the same id, source and control, so it can name that
// press in a cancel or a gesture.
PressTicket ticket(std::uint64_t id, PressSource source = hook_a(), LifecycleControl control = back) {
  return PressTicket{id, 0, std::move(source), control};
}

// "Pressed#1", "Ended#1 RepeatedDown", "Run#2 Copy": what the worker would
// carry out, in order.
std::vector<std::string> describe(const Outcomes& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) {
    if (const auto* p = std::get_if<Pressed>(&o)) {
      out.push_back(fmt::format("Pressed#{}", p->entry.ticket.press_id));
    } else if (const auto* r = std::get_if<Run>(&o)) {
      out.push_back(fmt::format("Run#{} {}", r->entry.ticket.press_id, r->action));
    } else {
      // The last alternative left; std::get would throw if Outcomes gained another kind that is
      // not handled above.
      const auto& e = std::get<Ended>(o);
      // A normal end has no reason and prints without one, so a test can tell a release from a
      // press that was cut short.
      out.push_back(e.reason ? fmt::format("Ended#{} {}", e.entry.ticket.press_id, name(*e.reason))
                             : fmt::format("Ended#{}", e.entry.ticket.press_id));
    }
  }
  return out;
}

// One row: the history, the event under test, its outcomes in order, and how many lifecycles
// remain, which also catches entries left behind or removed silently.
struct TableCase {
  std::string name;
  std::vector<ButtonLifecycleEvent> before;  // applied first, outcomes ignored
  ButtonLifecycleEvent event;
  std::vector<std::string> outcomes;
  std::size_t left;  // lifecycles in the table afterwards
};

TEST(LifecycleTable, StateTable) {
  const CapturedTarget on_a = CapturedTarget::captured(window(10, 0xA));
  // Lifecycles are keyed by source and control, so a second press of the same pair ends the first,
  // while another control or source stands beside it. The deadline belongs to the hold: release at
  // 499 ms runs Copy, at 500 ms Paste. A resolved gesture runs its action but leaves the lifecycle
  // open until release. Gestures and cancels must name the current press id, so ticket 1 does
  // nothing once press 2 has replaced it. A target change ends only captured-window entries whose
  // window differs, even with the same pid.
  const std::vector<TableCase> cases = {
      {"press starts a tap", {}, press(entry(1, tap(ActionKind::Copy))), {"Pressed#1"}, 1},
      {"pulse of a long press runs its tap", {}, Pulse{entry(1, long_press()), 0},
       {"Pressed#1", "Run#1 Copy", "Ended#1"}, 0},
      {"second press of the same control", {press(entry(1, tap(ActionKind::Copy)))},
       press(entry(2, tap(ActionKind::Cut))), {"Ended#1 RepeatedDown", "Pressed#2"}, 1},
      {"unbound pulse replaces an active lifecycle", {press(entry(1, long_press()))},
       Pulse{entry(2, Unbound{}), 0}, {"Ended#1 RepeatedDown", "Pressed#2", "Ended#2"}, 0},
      {"another control is another lifecycle", {press(entry(1, tap(ActionKind::Copy)))},
       press(entry(2, Unbound{}, hook_a(), fwd)), {"Pressed#2"}, 2},
      {"release of an unbound press", {press(entry(1, Unbound{}))}, release(t0), {"Ended#1"}, 0},
      {"release of a long press before the deadline", {press(entry(1, long_press()))}, release(t0 + 499ms),
       {"Run#1 Copy", "Ended#1"}, 0},
      {"release at the deadline before the hold fired", {press(entry(1, long_press()))}, release(t0 + 500ms),
       {"Run#1 Paste", "Ended#1"}, 0},
      {"release without a lifecycle", {}, release(t0), {}, 0},
      {"release from another source", {press(entry(1, Unbound{}))}, release(t0, hook_b()), {}, 1},
      {"gesture resolved for its press", {press(entry(1, Unbound{}))},
       ResolveGesture{ticket(1), ActionKind::Cut, 0}, {"Run#1 Cut"}, 1},
      {"gesture resolved for an earlier press", {press(entry(1, Unbound{})), press(entry(2, Unbound{}))},
       ResolveGesture{ticket(1), ActionKind::Cut, 0}, {}, 1},
      {"cancel of its press", {press(entry(1, long_press()))}, CancelPress{ticket(1)}, {"Ended#1 StaleHold"}, 0},
      {"cancel of an earlier press", {press(entry(1, Unbound{})), press(entry(2, Unbound{}))},
       CancelPress{ticket(1)}, {}, 1},
      {"end of a session, keys compared by content",
       {press(entry(1, Unbound{}, session())), press(entry(2, Unbound{}, session(6))), press(entry(3, Unbound{}))},
       EndSource{session()}, {"Ended#1 SourceEnded"}, 2},
      {"end of every hook source",
       {press(entry(1, Unbound{}, hook_a())), press(entry(2, Unbound{}, session()))}, EndHookSources{},
       {"Ended#1 SourceEnded"}, 1},
      {"target changed away from a captured window",
       {press(entry(1, Unbound{}, hook_a(), back, on_a)), press(entry(2, Unbound{}, hook_a(), fwd))},
       TargetChanged{window(11, 0xB)}, {"Ended#1 Invalidated"}, 1},
      {"target changed to the same window", {press(entry(1, Unbound{}, hook_a(), back, on_a))},
       TargetChanged{window(10, 0xA)}, {}, 1},
      {"target changed to the same pid, another window", {press(entry(1, Unbound{}, hook_a(), back, on_a))},
       TargetChanged{window(10, 0xC)}, {"Ended#1 Invalidated"}, 0},
      {"desktop targets are equal whatever their ids",
       {press(entry(1, Unbound{}, hook_a(), back,
                    CapturedTarget{CaptureMode::CapturedNavigation, 0, PointerTarget{Kind::NoWindow, 4, 4}}))},
       TargetChanged{PointerTarget::of(Kind::NoWindow)}, {}, 1},
      {"navigation-unavailable captures stay",
       {press(entry(1, Unbound{}, hook_a(), back, CapturedTarget{CaptureMode::NavigationUnavailable, 7, window(1, 1)}))},
       TargetChanged{window(2, 2)}, {}, 1},
      {"press stamped with another epoch", {}, Press{entry(1, tap(ActionKind::Copy)), 1}, {}, 0},
      {"release stamped with another epoch", {press(entry(1, Unbound{}))},
       Release{hook_a(), back, t0, 1}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table starts at epoch 0, so the rows with stamp 1 are ignored: no outcome and no change
    // in size.
    LifecycleTable table(0);
    Outcomes ignored;
    // Outcomes of the history go to a list of their own, so that only those of the tested event
    // are compared.
    for (const auto& m : c.before) table.apply(m, ignored);
    Outcomes out;
    table.apply(c.event, out);
    EXPECT_EQ(describe(out), c.outcomes);
    EXPECT_EQ(table.size(), c.left);
  }
}

// A new epoch invalidates what is in flight, and messages stamped before the change must not bring
// it back.
TEST(LifecycleTable, EpochChangeEndsEveryLifecycleAndDropsOldStamps) {
  LifecycleTable table(0);
  Outcomes out;
  table.apply(press(entry(1, Unbound{})), out);
  table.apply(press(entry(2, Unbound{}, hook_b())), out);
  out.clear();
  // The epoch already seen is no change: it returns false and leaves both presses active.
  EXPECT_FALSE(table.check_epoch(0, out));
  EXPECT_TRUE(out.empty());

  EXPECT_TRUE(table.check_epoch(1, out));
  auto described = describe(out);
  // Sorted because the order in which the lifecycles end is not part of what is tested.
  std::sort(described.begin(), described.end());
  EXPECT_EQ(described, (std::vector<std::string>{"Ended#1 Invalidated", "Ended#2 Invalidated"}));
  EXPECT_EQ(table.seen_epoch(), 1u);

  out.clear();
  table.apply(press(entry(3, Unbound{})), out);  // stamped 0
  // The table is now at epoch 1, so press 3 with stamp 0 is dropped and press 4 with stamp 1 is
  // accepted.
  table.apply(Press{entry(4, Unbound{}), 1}, out);
  EXPECT_EQ(describe(out), (std::vector<std::string>{"Pressed#4"}));
}

TEST(LifecycleTable, DueHoldsFireOnceAndStayUntilReleased) {
  LifecycleTable table(0);
  Outcomes out;
  table.apply(press(entry(1, long_press())), out);
  // The deadline is inclusive: nothing is due at 499 ms, and the hold is due at exactly 500 ms.
  EXPECT_FALSE(table.has_due_hold(t0 + 499ms));
  EXPECT_TRUE(table.due_holds(t0 + 499ms).empty());
  ASSERT_TRUE(table.has_due_hold(t0 + 500ms));
  // Only lists the holds that are due; they run when the list is handed to fire_holds().
  const auto expired = table.due_holds(t0 + 500ms);
  ASSERT_EQ(expired.size(), 1u);

  out.clear();
  table.fire_holds(expired, t0 + 501ms, out);
  EXPECT_EQ(describe(out), (std::vector<std::string>{"Run#1 Paste"}));
  ASSERT_NE(table.find(hook_a(), back), nullptr);
  // The entry stays, marked as fired, so the coming release finds it and ends it without running
  // Paste or Copy again.
  EXPECT_TRUE(std::holds_alternative<HoldFired>(table.find(hook_a(), back)->pending));
  EXPECT_FALSE(table.has_due_hold(t0 + 10s));

  // Firing the same list again does nothing; the release then only ends it.
  out.clear();
  table.fire_holds(expired, t0 + 501ms, out);
  table.apply(release(t0 + 2s), out);
  EXPECT_EQ(describe(out), (std::vector<std::string>{"Ended#1"}));
}

// The worker sleeps until this deadline, or without one: a hold already
// fired, a tap or an unbound press must not keep it waking.
TEST(LifecycleTable, NextHoldDeadlineIsTheEarliestPendingHold) {
  // With no pending hold there is no deadline at all, first with an empty table and then with just
  // a tap and an unbound press in it.
  LifecycleTable table(0);
  Outcomes out;
  EXPECT_EQ(table.next_hold_deadline(), std::nullopt);
  table.apply(press(entry(1, tap(ActionKind::Copy))), out);
  table.apply(press(entry(2, Unbound{}, hook_b())), out);
  EXPECT_EQ(table.next_hold_deadline(), std::nullopt);

  // Added out of order on purpose. The deadlines are 700 ms for press 3, 500 ms for press 4 and
  // 600 ms for press 5, so press 4 comes first.
  table.apply(press(entry(3, long_press(t0 + 200ms), hook_a(), fwd)), out);
  table.apply(press(entry(4, long_press(t0), hook_b(), fwd)), out);
  table.apply(press(entry(5, long_press(t0 + 100ms), session())), out);
  EXPECT_EQ(table.next_hold_deadline(), t0 + 500ms);

  // Firing press 4 leaves 600 ms as the earliest. Releasing press 5 at 550 ms, before its
  // deadline, removes that one too and leaves the 700 ms of press 3.
  table.fire_holds(table.due_holds(t0 + 500ms), t0 + 500ms, out);
  EXPECT_EQ(table.next_hold_deadline(), t0 + 600ms);
  table.apply(release(t0 + 550ms, session()), out);
  EXPECT_EQ(table.next_hold_deadline(), t0 + 700ms);
  // At 1 s the last hold fires, and the deadline is gone although fired entries are still in the
  // table.
  table.fire_holds(table.due_holds(t0 + 1s), t0 + 1s, out);
  EXPECT_EQ(table.next_hold_deadline(), std::nullopt);
}

// The list of due holds can be out of date by the time it is fired, so it must be matched by press
// and not just by control.
TEST(LifecycleTable, ExpiredHoldsOfReplacedPressesDoNotFire) {
  LifecycleTable table(0);
  Outcomes out;
  table.apply(press(entry(1, long_press())), out);
  const auto expired = table.due_holds(t0 + 1s);
  // A second press of the same control came in the same sweep.
  table.apply(press(entry(2, long_press(t0 + 900ms))), out);
  out.clear();
  // Press 2 has taken the place of press 1 and is due only at 1400 ms (900 + 500). Firing the old
  // list at 1000 ms must neither run press 1's hold nor set off press 2 early.
  table.fire_holds(expired, t0 + 1s, out);
  EXPECT_TRUE(out.empty());
}

// Holds that were due when the sweep began must come out ahead of presses drained later in the
// same sweep.
TEST(LifecycleTable, SweepOrderPutsDueHoldsFirst) {
  LifecycleTable table(0);
  Outcomes out;
  table.apply(press(entry(1, long_press())), out);
  table.apply(press(entry(2, long_press(), hook_b())), out);
  const auto expired = table.due_holds(t0 + 600ms);
  ASSERT_EQ(expired.size(), 2u);
  out.clear();
  // Drained in the sweep: a tap elsewhere, and the release of press 2 after
  // its deadline (its hold runs at the release).
  table.apply(press(entry(3, tap(ActionKind::Cut), hook_a(), fwd)), out);
  table.apply(release(t0 + 550ms, hook_b()), out);
  // Press 2 is in the list too, but its release has already run the hold and removed the entry, so
  // only press 1 fires here.
  table.fire_holds(expired, t0 + 600ms, out);
  // The outcomes were collected as Pressed#3, Run#2, Ended#2, Run#1. Those of the expired presses
  // 1 and 2 move to the front in their existing order, and Pressed#3 goes last.
  order_sweep_outcomes(out, expired);
  EXPECT_EQ(describe(out), (std::vector<std::string>{"Run#2 Paste", "Ended#2", "Run#1 Paste", "Pressed#3"}));
}

// Shows how a binding becomes the pending state of a press. A null pointer, meaning no binding,
// gives Unbound.
TEST(LifecycleTable, PendingPressOfEachBindingForm) {
  using core::binding::Binding;
  using core::binding::GestureDirection;
  const Binding single{ActionKind::Copy};
  const Binding clickless = Binding::gestures({{GestureDirection::Up, ActionKind::Paste}});
  const Binding with_click = Binding::gestures({{GestureDirection::Click, ActionKind::Cut}});
  const Binding pair = Binding::long_press({ActionKind::Copy, ActionKind::Paste});
  EXPECT_EQ(pending_press(nullptr, t0), PendingPress(Unbound{}));
  EXPECT_EQ(pending_press(&single, t0), PendingPress(Tap{ActionKind::Copy}));
  // Gestures without a click action still count as bound: the press becomes a tap of
  // ActionKind::None, not Unbound.
  EXPECT_EQ(pending_press(&clickless, t0), PendingPress(Tap{ActionKind::None}));
  EXPECT_EQ(pending_press(&with_click, t0), PendingPress(Tap{ActionKind::Cut}));
  // The deadline is worked out from the press time passed in, t0 + 500 ms, the same span that the
  // long_press() helper uses.
  EXPECT_EQ(pending_press(&pair, t0), PendingPress(LongPress{ActionKind::Copy, ActionKind::Paste, t0 + 500ms}));
}

}  // namespace
}  // namespace quillfen::agent_core::runtime::button
