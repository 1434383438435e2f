// The captured-input dispatch against recording stand-ins for the button
// lifecycle worker, the scroll worker, the executor and the action device:
// what each input submits and logs, the thumb-wheel counting, stale
// sessions, re-synchronisation with the plan, and session ends.
#include "agent_core/watchers/gesture/dispatch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::gesture {
namespace {

using capture_common::make_session_source;
using capture_common::SessionSource;
using capture_common::source_epoch;
using capture_common::source_label;
using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using device::session::capture_restore::PendingRestore;
using device::session::gesture::accum::CaptureInput;
using runtime::CapturedTarget;
using runtime::button::PressTicket;

using namespace std::chrono_literals;
using core::binding::DirectionActionTable;
using core::binding::GestureDirection;
using device::session::gesture::accum::CaptureTag;
using orchestrator::CapturePlan;
using orchestrator::CapturePlanEntry;
using Form = BindingButton::Form;

// Labels a source by both parts, so the default one reads "cfg1@7". The expected "end" and
// "cancel" lines use this form, which lets a test tell an old epoch or an old label from the
// current one.
std::string source_text(const SessionSource& s) { return fmt::format("{}@{}", source_label(s), source_epoch(s)); }

// Every output as one line of text, in call order.
struct Recorder final : DispatchOutputs {
  // Entries of different kinds share one list, so comparing it with an expected list also checks
  // the order between, say, a "cancel" and the "press" that follows it.
  std::vector<std::string> calls;
  // These flags are the answers the fake workers give. A test changes them before feeding an input
  // to play a refused press, a refused resolution, a disabled scroll worker or a full one.
  bool accept_press = true;
  bool accept_resolve = true;
  bool enabled = true;
  bool accept_scroll = true;
  // The first argument is the smooth flag, off by default. The second stays 14 throughout these
  // tests; the wheel cases vary sensitivity through the binding fields instead.
  std::uint8_t preferences = runtime::scroll::preferences::pack(false, 14);
  // Only accepted presses use up a number. Two accepted presses therefore get 1 and 2, and
  // "resolve #2" proves that the later ticket was used.
  std::uint64_t next_press = 1;
  runtime::scroll::ThumbwheelDirections directions;

  // A null binding becomes "-", so an expected line shows whether the dispatch passed a binding at
  // all. Otherwise the label of the tap action stands for it.
  static std::string bound(const Binding* b) { return b ? b->tap_action().log_label() : "-"; }

  // The call is recorded before the refusal is decided, so a refused press still appears in the
  // list. Only the missing ticket tells the dispatch that it was turned down.
  std::optional<PressTicket> press(const SessionSource& s, BindingButton button, const Binding* binding,
                                   const CapturedTarget&) override {
    calls.push_back(fmt::format("press {} {}", button, bound(binding)));
    if (!accept_press) return std::nullopt;
    return PressTicket{next_press++, 0, s, {button}};
  }
  void release(const SessionSource&, BindingButton button) override { calls.push_back(fmt::format("release {}", button)); }
  // Recorded as "pulse" to keep it apart from "press". It returns no ticket, so a gesture has
  // nothing to resolve against after a pulse.
  void press_pending(const SessionSource&, BindingButton button, const Binding* binding,
                     const CapturedTarget&) override {
    calls.push_back(fmt::format("pulse {} {}", button, bound(binding)));
  }
  // The ticket's number goes into the text because the button alone could not show which of two
  // presses is being resolved. As with presses, a refusal comes after the recording.
  bool resolve_gesture(const PressTicket& ticket, const Action& action) override {
    calls.push_back(fmt::format("resolve #{} {}", ticket.press_id, action.log_label()));
    return accept_resolve;
  }
  void end_source(const SessionSource& s) override { calls.push_back("end " + source_text(s)); }
  bool scroll_enabled() const override { return enabled; }
  std::uint8_t scroll_preferences() const override { return preferences; }
  // Three significant digits hide floating-point noise, so 12 * 24 / 120 reads 2.4. They also
  // shorten large values: 32768 reads 3.28e+04. A refused scroll is still listed, which shows that
  // it was tried before any "emit".
  bool submit_scroll(const SessionSource&, runtime::scroll::ScrollTiming timing, double dx, double dy) override {
    const bool smooth = timing.kind == runtime::scroll::ScrollTiming::Kind::Smooth;
    calls.push_back(fmt::format("scroll {} {:.3g} {:.3g}", smooth ? "smooth" : "immediate", dx, dy));
    return accept_scroll;
  }
  void cancel_scroll(const SessionSource& s) override { calls.push_back("cancel " + source_text(s)); }
  // Hands out the table itself, so a direction report changes it without leaving a line in the
  // call list. Tests have to look at the table directly.
  runtime::scroll::ThumbwheelDirections& thumbwheel_directions() override { return directions; }
  void execute_action(const Action& action, std::string_view label, const CapturedTarget&) override {
    calls.push_back(fmt::format("exec {} {}", action.log_label(), label));
  }
  void emit_scroll(core::ScrollDelta d) override { calls.push_back(fmt::format("emit {:.3g} {:.3g}", d.x, d.y)); }
};

// The session table's key differs on purpose from the configuration key "cfg1", so a test notices
// when one is used in place of the other.
constexpr std::string_view kKey = "dev1";
constexpr std::uint64_t kEpoch = 7;

// Back has a tap binding and no gesture map; the gesture button has a map with Up alone and no tap
// binding. That is why a gesture button press is submitted with "-" and why Down finds nothing.
orchestrator::BindingFields bindings() {
  orchestrator::BindingFields b;
  b.config_key = "cfg1";
  b.tap_bindings[Form::Back] = Binding(ActionKind::Copy);
  b.gesture_sources[Form::GestureButton] = DirectionActionTable{{GestureDirection::Up, Action(ActionKind::VolumeUp)}};
  return b;
}

// Entries built with the same fields are equal in content, capture part included. Tests change
// either the bindings or the capture of such an entry to provoke just one kind of difference.
CapturePlanEntry dispatch_entry(orchestrator::BindingFields b = bindings()) {
  return CapturePlanEntry{{std::string(kKey), {}, core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Bolt{"uid", 1}}, 0},
                          std::move(b)};
}

// Each call allocates a new list, even for equal entries. Publishing an equal plan again thus
// gives a different pointer with the same content, a case of its own below.
CapturePlan dispatch_plan(std::vector<CapturePlanEntry> entries) {
  return std::make_shared<const std::vector<CapturePlanEntry>>(std::move(entries));
}

// Each call makes a new label string. The source in the session table and the one on a fed input
// are therefore separate objects that agree in text and epoch, as they must for the input to count
// as current.
SessionSource source(std::uint64_t epoch = kEpoch, std::string label = "cfg1") {
  return make_session_source(std::make_shared<const std::string>(std::move(label)), epoch);
}

CaptureInput button_input(CaptureTag tag, BindingButton b, std::uint8_t payload = 0) {
  return CaptureInput::button(tag, b, payload);
}
CaptureInput press(BindingButton b) { return button_input(CaptureTag::ButtonPress, b); }
CaptureInput release(BindingButton b) { return button_input(CaptureTag::ButtonRelease, b); }
CaptureInput pulse(BindingButton b) { return button_input(CaptureTag::ButtonPulse, b); }
// The direction travels in the payload byte as the enum's numeric value; the other button inputs
// here leave that byte at 0.
CaptureInput gesture(BindingButton b, GestureDirection d) {
  return button_input(CaptureTag::Gesture, b, static_cast<std::uint8_t>(d));
}
// The rotation is carried as its 16-bit pattern, so -5 goes in as 0xFFFB and must be read back as
// signed. The resolutions share one word, a in the low half and b in the high half: 24 and 120
// give 24 + 120 * 65536 = 7864344.
CaptureInput turn(std::int16_t rotation, std::uint16_t a = 0, std::uint16_t b = 0) {
  return CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, static_cast<std::uint16_t>(rotation),
                            std::uint32_t{a} | std::uint32_t{b} << 16);
}
CaptureInput direction(bool inverted) {
  return CaptureInput::make(CaptureTag::ThumbwheelDirection, inverted ? 1 : 0, 0, 0);
}

// A dispatch state with one Active session for `dev1`, the plan and hold
// watches it is re-synchronised against, and the session's stop receiver.
struct Bench {
  // Declared before the state because the state's initialiser copies this pointer. Both then share
  // one recorder, so flags set through the bench reach the dispatch at once.
  std::shared_ptr<Recorder> out = std::make_shared<Recorder>();
  DispatchState state{out, {}, {}, {}, {}, {}};
  std::pair<rt::Watch<CapturePlan>::Sender, rt::Watch<CapturePlan>::Receiver> plan =
      rt::watch<CapturePlan>(dispatch_plan({dispatch_entry()}));
  std::pair<rt::Watch<device::receiver_access::ReceiverClaims>::Sender, HoldCountersWatch> holds =
      rt::watch<device::receiver_access::ReceiverClaims>(device::receiver_access::ReceiverClaims{});
  // The other half of this channel sits inside the Active state, so a value arriving here means
  // that the dispatch asked the session to stop.
  std::optional<rt::OneshotReceiver<device::session::StopCause>> stop;
  // All times handed to the dispatch are offsets from this one reading. Window limits such as
  // 300ms against 301ms are exact, and no test has to sleep.
  Clock::time_point t0 = Clock::now();

  // The same entry goes into the plan and into the session, so the two start in step. Without the
  // send, a bench with custom bindings would look rebound at its first input and would record an
  // extra "end" and "cancel".
  explicit Bench(orchestrator::BindingFields b = bindings()) {
    auto [tx, rx] = rt::oneshot<device::session::StopCause>();
    stop.emplace(std::move(rx));
    CapturePlanEntry entry = dispatch_entry(b);
    plan.first.send(dispatch_plan({entry}));
    state.sessions.emplace(std::string(kKey),
                           CaptureSessionEntry{session_state::Active{std::move(tx), std::move(entry)}, source()});
  }

  // Passes the dispatch's own result through: false for the inputs in these tests, true only for a
  // session end that was recorded. A fresh plan subscription is made for each call, so nothing
  // about what was already seen can live in the receiver.
  bool feed(CaptureInput input, Clock::duration at = {}, bool io_open = true, SessionSource from = source(),
            std::string key = std::string(kKey)) {
    return handle_manager_event(state, manager_event::Input{std::move(key), input, std::move(from)}, io_open,
                                holds.second, plan.first.subscribe(), t0 + at);
  }
  // Reports the end at t0 exactly, which makes the delayed times in the resulting state
  // predictable as t0 + 1s.
  bool end(std::optional<PendingRestore> outcome, bool io_open = true, SessionSource from = source()) {
    return handle_manager_event(state, manager_event::SessionEnded{std::string(kKey), std::move(outcome), std::move(from)},
                                io_open, holds.second, plan.first.subscribe(), t0);
  }
  // Throws when the session has been removed, so a test that expects removal must check the table
  // before calling this.
  CaptureSessionEntry& entry() { return state.sessions.at(std::string(kKey)); }
  bool stop_sent() { return stop->try_recv().has_value(); }
};

// Keeps one target's messages in order. The dispatch logs under two targets, and the filter stops
// lines about the session itself from upsetting a comparison of the button messages.
std::vector<std::string> messages(const log::ScopedCapture& logs, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : logs.events())
    if (e.target == target) out.push_back(e.message);
  return out;
}

// ---------------------------------------------------------------------------
// Buttons, gestures and direction reports.

struct ButtonStep {
  CaptureInput input;
  // Both answers are written to the recorder before every step, so a refusal holds for its own
  // step only and the next one starts with acceptance again.
  bool accept_press = true;
  bool accept_resolve = true;
};
struct ButtonCase {
  std::string name;
  std::vector<ButtonStep> steps;
  std::vector<std::string> calls;
  std::vector<std::string> logs;  // dispatch target, in order
  // Counts tickets still held after the last step. Resolving a gesture does not use its ticket up;
  // a release or a refused press takes it away.
  std::size_t tickets = 0;        // left in press_tickets
};

class ButtonInputs : public testing::TestWithParam<ButtonCase> {};

// Beyond the calls and messages, every case checks that button input alone neither stops the
// session nor reports a recorded end, whatever the worker answers.
TEST_P(ButtonInputs, SubmitAndLog) {
  const auto& c = GetParam();
  log::ScopedCapture logs;
  Bench bench;
  for (const auto& step : c.steps) {
    bench.out->accept_press = step.accept_press;
    bench.out->accept_resolve = step.accept_resolve;
    EXPECT_FALSE(bench.feed(step.input));
  }
  EXPECT_EQ(bench.out->calls, c.calls);
  EXPECT_EQ(messages(logs, kDispatchTarget), c.logs);
  EXPECT_EQ(bench.state.press_tickets.size(), c.tickets);
  EXPECT_TRUE(bench.entry().is_active());
  EXPECT_FALSE(bench.stop_sent());
}

const BindingButton kGb = Form::GestureButton;

// A missing binding is logged as ignored, yet the press still reaches the worker, since a gesture
// may follow it. The cases then trace the ticket. Two accepted presses leave number 2 alone. A
// refused second press drops number 1 as well, so the gesture finds nothing. When the worker
// refuses the resolution, "gesture → action" has already been logged and a second message follows
// it, while the ticket stays.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ButtonInputs,
    testing::Values(
        ButtonCase{"BoundPressGetsItsBinding", {{press(Form::Back)}}, {"press Back Copy"}, {"HID++ button → binding"}, 0},
        ButtonCase{"UnboundPressIsStillSubmitted",
                   {{press(Form::Forward)}},
                   {"press Forward -"},
                   {"HID++ button with no binding — ignored"},
                   0},
        ButtonCase{"GestureButtonPressKeepsItsTicketAndResolves",
                   {{press(kGb)}, {gesture(kGb, GestureDirection::Up)}},
                   {"press Gesture Button -", "resolve #1 Volume Up"},
                   {"HID++ button with no binding — ignored", "gesture → action"},
                   1},
        ButtonCase{"ASecondPressReplacesTheTicket",
                   {{press(kGb)}, {press(kGb)}, {gesture(kGb, GestureDirection::Up)}},
                   {"press Gesture Button -", "press Gesture Button -", "resolve #2 Volume Up"},
                   {"HID++ button with no binding — ignored", "HID++ button with no binding — ignored",
                    "gesture → action"},
                   1},
        ButtonCase{"GestureWithoutPress",
                   {{gesture(kGb, GestureDirection::Up)}},
                   {},
                   {"gesture from a canceled button lifecycle — ignored"},
                   0},
        ButtonCase{"RefusedPressCancelsItsGestures",
                   {{press(kGb), false}, {gesture(kGb, GestureDirection::Up)}},
                   {"press Gesture Button -"},
                   {"HID++ button with no binding — ignored", "gesture from a canceled button lifecycle — ignored"},
                   0},
        ButtonCase{"RefusedSecondPressDropsTheFirstTicket",
                   {{press(kGb)}, {press(kGb), false}, {gesture(kGb, GestureDirection::Up)}},
                   {"press Gesture Button -", "press Gesture Button -"},
                   {"HID++ button with no binding — ignored", "HID++ button with no binding — ignored",
                    "gesture from a canceled button lifecycle — ignored"},
                   0},
        ButtonCase{"OverflowSincePressRefusesTheResolution",
                   {{press(kGb)}, {gesture(kGb, GestureDirection::Up), true, false}},
                   {"press Gesture Button -", "resolve #1 Volume Up"},
                   {"HID++ button with no binding — ignored", "gesture → action",
                    "gesture press no longer active — ignored"},
                   1},
        ButtonCase{"DirectionMissingFromTheMap",
                   {{press(kGb)}, {gesture(kGb, GestureDirection::Down)}},
                   {"press Gesture Button -"},
                   {"HID++ button with no binding — ignored", "gesture with no binding — ignored"},
                   1},
        ButtonCase{"ReleaseEndsTheTicket",
                   {{press(kGb)}, {release(kGb)}, {gesture(kGb, GestureDirection::Up)}},
                   {"press Gesture Button -", "release Gesture Button"},
                   {"HID++ button with no binding — ignored", "gesture from a canceled button lifecycle — ignored"},
                   0},
        ButtonCase{"PulseOfABoundButton", {{pulse(Form::Back)}}, {"pulse Back Copy"}, {"HID++ button pulse → binding"}, 0},
        ButtonCase{"PulseOfAGestureButtonIgnoresItsMap",
                   {{pulse(kGb)}},
                   {"pulse Gesture Button -"},
                   {"HID++ button pulse with no binding — ignored"},
                   0},
        ButtonCase{"ControlButtonsKeepTheirId",
                   {{press(BindingButton::control(0x0052))}},
                   {"press Control 0x0052 -"},
                   {"HID++ button with no binding — ignored"},
                   0}),
    [](const auto& param_info) { return param_info.param.name; });

// The two messages write the button differently, and both forms are pinned. The press uses the
// debug form, where control 0x0052 appears in decimal as "Control(82)"; the gesture uses the
// display form with a space.
TEST(Dispatch, LogFieldsNameTheSessionButtonAndAction) {
  log::ScopedCapture logs;
  Bench bench;
  bench.feed(press(BindingButton::control(0x0052)));
  bench.feed(press(kGb));
  bench.feed(gesture(kGb, GestureDirection::Up));
  const auto pressed = logs.find("HID++ button with no binding — ignored", kDispatchTarget);
  // Must stop the test on failure, because the lines below index both elements.
  ASSERT_EQ(pressed.size(), 2u);
  EXPECT_EQ(log::to_text(*pressed[0].field("key")), "cfg1");
  EXPECT_EQ(log::to_text(*pressed[0].field("button")), "Control(82)");
  EXPECT_EQ(log::to_text(*pressed[1].field("button")), "GestureButton");
  const auto resolved = logs.find("gesture → action", kDispatchTarget);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(log::to_text(*resolved[0].field("button")), "Gesture Button");
  EXPECT_EQ(log::to_text(*resolved[0].field("direction")), "Up");
  EXPECT_EQ(log::to_text(*resolved[0].field("action")), "Volume Up");
}

// The table is keyed by the configuration label rather than the session key. Two reports for
// "cfg1" leave one entry holding the later value, and no wheel count is started.
TEST(Dispatch, DirectionReportsOnlyWriteTheDirectionTable) {
  Bench bench;
  bench.feed(direction(true));
  bench.feed(direction(false));
  EXPECT_TRUE(bench.out->calls.empty());
  EXPECT_EQ(bench.out->directions.inverted, (std::map<std::string, bool, std::less<>>{{"cfg1", false}}));
  EXPECT_TRUE(bench.state.thumbwheel_states.empty());
}

// ---------------------------------------------------------------------------
// Thumb wheel.

struct Turn {
  std::int16_t rotation;
  // Offset from the bench's start time, not from the previous turn.
  std::chrono::milliseconds at;
  // Resolution pair that scales scrolling by a / b. With a at 0, the default, the ratio counts as
  // one, so a case that omits the pair scrolls by the plain rotation.
  std::uint16_t a = 0;
  std::uint16_t b = 0;
};
struct WheelCase {
  std::string name;
  std::optional<Action> up;  // none: the default
  std::uint8_t sensitivity = 14;
  std::vector<Turn> turns;
  std::vector<std::string> calls;
  // Left empty where the action scrolls or does nothing, since there is then no repeat count to
  // look at; the test skips the state check in that case.
  std::optional<std::uint32_t> kept;  // units left in the upward half
  bool smooth = false;
  bool enabled = true;
  bool accept_scroll = true;
};

class ThumbWheel : public testing::TestWithParam<WheelCase> {};

std::vector<std::string> times(std::size_t n, const std::string& s) { return std::vector<std::string>(n, s); }

// The bindings are completed before the bench is built, so session and plan agree from the start.
// Changing them afterwards would count as a rebinding at the first turn and clear the count.
TEST_P(ThumbWheel, CountsAndScrolls) {
  const auto& c = GetParam();
  auto b = bindings();
  b.thumbwheel_sensitivity = c.sensitivity;
  if (c.up) b.tap_bindings[Form::ThumbwheelScrollUp] = Binding(*c.up);
  Bench bench(b);
  bench.out->preferences = runtime::scroll::preferences::pack(c.smooth, 14);
  bench.out->enabled = c.enabled;
  bench.out->accept_scroll = c.accept_scroll;
  for (const auto& t : c.turns) bench.feed(turn(t.rotation, t.a, t.b), t.at);
  EXPECT_EQ(bench.out->calls, c.calls);
  if (c.kept) {
    ASSERT_EQ(bench.state.thumbwheel_states.size(), 1u);
    // Upward turns are counted in their own half of the state. The check fails cleanly if that
    // half holds another kind of state instead of reading a wrong one.
    const auto* r = std::get_if<direction_state::Repeat>(&bench.state.thumbwheel_states.begin()->second.up);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->accumulated, *c.kept);
  }
}

const Action kVolumeUp{ActionKind::VolumeUp};
const Action kCopy{ActionKind::Copy};
const Action kScrollUp{ActionKind::ScrollUp};

// At sensitivity 14 a run costs 14 units: 30 gives two and keeps 2. 400 would give 28, but 20 is
// the limit; the excess runs are dropped and only the remainder 8 is kept. Copy runs once per
// report, loses its count after more than 300ms and ignores reports within 200ms of a run.
// Scrolling is scaled by resolution and sensitivity: 3 units at 28 give 3 * 28 / 14 = 6 lines. The
// default horizontal scroll flips the sign, so -32768 must be widened before it is negated.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ThumbWheel,
    testing::Values(
        WheelCase{"VolumeThirtyUnitsRunTwice", kVolumeUp, 14, {{30, 0ms}}, times(2, "exec Volume Up cfg1"), 2},
        WheelCase{"VolumeFourHundredRunsTwentyKeepsEight", kVolumeUp, 14, {{400, 0ms}},
                  times(20, "exec Volume Up cfg1"), 8},
        WheelCase{"OrdinaryTenAndTenWithinTheWindowRunOnce", kCopy, 14, {{10, 0ms}, {10, 300ms}},
                  {"exec Copy cfg1"}, 0},
        WheelCase{"OrdinaryTenAndTenPastTheWindowStartOver", kCopy, 14, {{10, 0ms}, {10, 301ms}}, {}, 10},
        WheelCase{"OrdinaryReportsRightAfterARunAreDiscarded", kCopy, 14, {{14, 0ms}, {14, 199ms}, {14, 250ms}},
                  times(2, "exec Copy cfg1"), 0},
        WheelCase{"HighSensitivityRunsEveryReportAtMostEvery200ms", kCopy, 27, {{1, 0ms}, {1, 50ms}, {1, 200ms}},
                  times(2, "exec Copy cfg1"), 0},
        WheelCase{"TwelveAtResolutions24Of120IsTwoPointFourLines", kScrollUp, 14, {{12, 0ms, 24, 120}},
                  {"emit 0 2.4"}, std::nullopt},
        WheelCase{"SmoothVerticalScrollGoesThroughTheWorker", kScrollUp, 14, {{12, 0ms, 24, 120}},
                  {"scroll smooth 0 2.4"}, std::nullopt, true},
        WheelCase{"ResolutionZeroIsRatioOne", kScrollUp, 28, {{3, 0ms, 0, 120}}, {"emit 0 6"}, std::nullopt},
        WheelCase{"DefaultIsHorizontalThroughTheWorkerEvenWithoutSmooth", std::nullopt, 14, {{5, 0ms}, {-5, 0ms}},
                  {"scroll immediate -5 0", "scroll immediate 5 0"}, std::nullopt},
        WheelCase{"DisabledWorkerEmitsAtOnce", std::nullopt, 14, {{5, 0ms}}, {"emit -5 0"}, std::nullopt, true, false},
        WheelCase{"RefusedScrollIsEmittedAtOnce", std::nullopt, 14, {{5, 0ms}},
                  {"scroll smooth -5 0", "emit -5 0"}, std::nullopt, true, true, false},
        WheelCase{"MostNegativeRotationCountsFully", std::nullopt, 14, {{-32768, 0ms}},
                  {"scroll immediate 3.28e+04 0"}, std::nullopt},
        WheelCase{"NoneBindingDoesNothing", Action{ActionKind::None}, 14, {{30, 0ms}}, {}, std::nullopt}),
    [](const auto& param_info) { return param_info.param.name; });

// A report without movement must not create an entry, or idle reports would leave wheel state
// behind for devices that never turned.
TEST(Dispatch, ARotationOfZeroLeavesNoState) {
  Bench bench;
  bench.feed(turn(0));
  EXPECT_TRUE(bench.out->calls.empty());
  EXPECT_TRUE(bench.state.thumbwheel_states.empty());
}

TEST(Dispatch, RebindingForgetsTheWheelCount) {
  // 10 units toward Copy, then the bindings change: the 10 are gone, so 10
  // more do not run Paste.
  auto b = bindings();
  b.tap_bindings[Form::ThumbwheelScrollUp] = Binding(ActionKind::Copy);
  Bench bench(b);
  bench.feed(turn(10));
  auto changed = b;
  changed.tap_bindings[Form::ThumbwheelScrollUp] = Binding(ActionKind::Paste);
  bench.plan.first.send(dispatch_plan({dispatch_entry(changed)}));
  // 100ms is well inside the 300ms window, so time alone would not clear the first 10 units. Had
  // they survived, 20 would pass the 14 needed and run Paste. The two recorded calls come from the
  // rebinding itself.
  bench.feed(turn(10), 100ms);
  EXPECT_EQ(bench.out->calls, (std::vector<std::string>{"end cfg1@7", "cancel cfg1@7"}));
}

// ---------------------------------------------------------------------------
// Stale sessions and re-synchronisation.

TEST(Dispatch, InputsOfSessionsThatAreNotCurrentAreDropped) {
  struct Case {
    std::string name;
    SessionSource from;
    // Looked up in the session table apart from the source, so "dev2" tests an input whose key has
    // no entry at all.
    std::string key;
    bool end_first;  // the table's entry has ended
    std::string forgotten;
  };
  for (const auto& c : std::vector<Case>{{"OlderEpoch", source(6), "dev1", false, "cfg1@6"},
                                         {"NoEntry", source(9, "cfg2"), "dev2", false, "cfg2@9"},
                                         {"EndedEntry", source(), "dev1", true, "cfg1@7"}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs;
    Bench bench;
    if (c.end_first) {
      bench.end(std::nullopt);  // unexpected: stays Ended with its re-arm
      // Ending the session records its own "end" and "cancel", which would hide whether the stale
      // input caused them.
      bench.out->calls.clear();
    }
    // Plants a ticket under the stale source, as if an earlier press had been accepted. The
    // dispatch has to erase it, or a late gesture could still resolve a press of a session that is
    // gone.
    bench.state.press_tickets.emplace(TicketKey{c.from, kGb}, PressTicket{1, 0, c.from, {kGb}});
    EXPECT_FALSE(bench.feed(press(Form::Back), {}, true, c.from, c.key));
    // Only the input's own source is forgotten.
    EXPECT_EQ(bench.out->calls, (std::vector<std::string>{"end " + c.forgotten, "cancel " + c.forgotten}));
    EXPECT_TRUE(bench.state.press_tickets.empty());
    const auto stale = logs.find("input from a stale capture session — ignored", kTarget);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(log::to_text(*stale[0].field("key")), c.key);
    EXPECT_EQ(log::to_text(*stale[0].field("epoch")), std::to_string(source_epoch(c.from)));
    // The entry in the table must come through untouched: an old epoch may not stop or end the
    // newer session that took its place.
    EXPECT_EQ(bench.entry().is_active(), !c.end_first);
    EXPECT_FALSE(bench.stop_sent());
  }
}

// A plan entry with other bindings (Back runs Paste, under a new label),
// and one with another capture.
orchestrator::BindingFields rebound_bindings() {
  // Changes the label along with the binding, so a test can see that the session's source took the
  // new label while its epoch stayed the same.
  auto rebound = bindings();
  rebound.config_key = "cfg1-new";
  rebound.tap_bindings[Form::Back] = Binding(ActionKind::Paste);
  return rebound;
}
CapturePlanEntry recaptured_entry() {
  auto recaptured = dispatch_entry();
  // Only the capture part differs here. Unlike a change of bindings, this cannot be adopted in
  // place, so the running session has to stop.
  recaptured.capture.rearm_generation = 1;
  return recaptured;
}

// Synchronisation comes before the input is dispatched. With new bindings the old presses and
// scrolls are ended first, and the same input already runs Paste. When the session has to stop,
// the input is still handled with the bindings it had.
TEST(Dispatch, InputResynchronisesTheSessionWithThePlan) {
  const auto rebound = rebound_bindings();
  const auto recaptured = recaptured_entry();

  struct Case {
    std::string name;
    std::vector<CapturePlanEntry> plan;
    bool hold = false;
    bool io_open = true;
    bool stops;
    std::vector<std::string> calls;
    std::string label;
  };
  // The last two cases give the plan and the hold opposite pulls. A held receiver stops the
  // session while the rebound plan goes unread, so Back still runs Copy. With I/O suspended, an
  // empty plan and a hold would each call for a stop, yet neither is looked at.
  const std::vector<Case> cases{
      {"Unchanged", {dispatch_entry()}, false, true, false, {"press Back Copy"}, "cfg1"},
      {"BindingsOnlyKeepTheEpoch",
       {dispatch_entry(rebound)},
       false,
       true,
       false,
       {"end cfg1@7", "cancel cfg1@7", "press Back Paste"},
       "cfg1-new"},
      {"CaptureChangedStopsAndStillDispatches", {recaptured}, false, true, true, {"press Back Copy"}, "cfg1"},
      {"GoneFromThePlanStops", {}, false, true, true, {"press Back Copy"}, "cfg1"},
      {"HoldStopsWithoutReadingThePlan", {dispatch_entry(rebound)}, true, true, true, {"press Back Copy"}, "cfg1"},
      {"SuspendedIoSkipsTheResync", {}, true, false, false, {"press Back Copy"}, "cfg1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.plan.first.send(dispatch_plan(c.plan));
    // One nonzero claim counter is enough to count as a hold.
    if (c.hold) bench.holds.first.send_modify([](auto& claims) { claims[0] = 1; });
    EXPECT_FALSE(bench.feed(press(Form::Back), {}, c.io_open));
    EXPECT_EQ(bench.out->calls, c.calls);
    EXPECT_EQ(bench.stop_sent(), c.stops);
    EXPECT_EQ(std::holds_alternative<session_state::Stopping>(bench.entry().state), c.stops);
    EXPECT_EQ(source_label(bench.entry().source), c.label);
    // Adopting new bindings must keep the epoch. The running session goes on sending inputs with
    // epoch 7, and a changed number would make all of them stale.
    EXPECT_EQ(source_epoch(bench.entry().source), kEpoch);
  }
}

// The first input leaves the session in step with the plan it saw; the
// next one must still see every change made since.
TEST(Dispatch, ALaterInputSeesWhatChangedSinceTheFirst) {
  const auto rebound = rebound_bindings();
  const auto recaptured = recaptured_entry();

  struct Case {
    std::string name;
    // Absent and empty mean different things: without a value nothing is published, while an empty
    // list publishes a plan in which the device is gone.
    std::optional<std::vector<CapturePlanEntry>> plan;  // none: the same plan stays
    bool hold = false;
    bool stops;
    std::string second;  // the second input's call
    std::string label;
  };
  // An equal plan under a new pointer must not count as a rebinding. A hold under the very same
  // plan must still be noticed, so an unchanged plan pointer alone is no reason to skip the whole
  // check.
  const std::vector<Case> cases{
      {"SamePlan", std::nullopt, false, false, "press Back Copy", "cfg1"},
      {"EqualPlanPublishedAgain", std::vector{dispatch_entry()}, false, false, "press Back Copy", "cfg1"},
      {"Rebound", std::vector{dispatch_entry(rebound)}, false, false, "press Back Paste", "cfg1-new"},
      {"Recaptured", std::vector{recaptured}, false, true, "press Back Copy", "cfg1"},
      {"Gone", std::vector<CapturePlanEntry>{}, false, true, "press Back Copy", "cfg1"},
      {"HeldUnderTheSamePlan", std::nullopt, true, true, "press Back Copy", "cfg1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.feed(press(Form::Back));
    // Ends the first press, so the second one is an ordinary new press and not a repeat on a held
    // button.
    bench.feed(release(Form::Back), 10ms);
    ASSERT_TRUE(bench.entry().is_active());
    if (c.plan) bench.plan.first.send(dispatch_plan(*c.plan));
    if (c.hold) bench.holds.first.send_modify([](auto& claims) { claims[0] = 1; });
    bench.out->calls.clear();
    bench.feed(press(Form::Back), 100ms);
    ASSERT_FALSE(bench.out->calls.empty());
    // Compares the last call only, because a rebinding puts "end" and "cancel" in front of the
    // press.
    EXPECT_EQ(bench.out->calls.back(), c.second);
    EXPECT_EQ(bench.stop_sent(), c.stops);
    EXPECT_EQ(source_label(bench.entry().source), c.label);
  }
}

// The empty plan makes the first press request the stop. After that the session keeps its old
// bindings until it ends: the new plan offers Paste, but the press still runs Copy and no "end" or
// "cancel" is added.
TEST(Dispatch, AStoppingSessionIsNotResynchronisedAgain) {
  Bench bench;
  bench.plan.first.send(dispatch_plan({}));
  bench.feed(press(Form::Back));
  ASSERT_TRUE(bench.stop_sent());
  auto rebound = bindings();
  rebound.tap_bindings[Form::Back] = Binding(ActionKind::Paste);
  bench.plan.first.send(dispatch_plan({dispatch_entry(rebound)}));
  bench.out->calls.clear();
  bench.feed(press(Form::Back));
  EXPECT_EQ(bench.out->calls, (std::vector<std::string>{"press Back Copy"}));
}

// ---------------------------------------------------------------------------
// Session ends.

PendingRestore owed() {
  return PendingRestore{{core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Bolt{"uid", 1}}, {}, false, false},
                        std::nullopt, 3};
}

// An end is unexpected only if no stop was under way and I/O was open; that alone sets a re-arm
// time. The entry is removed when there is neither a re-arm to wait for nor a restore to carry
// out. In every case the session's presses and scrolls are ended.
TEST(Dispatch, SessionEndedIsRecorded) {
  struct Case {
    std::string name;
    bool stopping;
    bool io_open;
    bool outcome;
    bool removed;
    bool rearm;
  };
  for (const auto& c : std::vector<Case>{{"UnexpectedReArmsAfterOneSecond", false, true, false, false, true},
                                         {"UnexpectedWithRestore", false, true, true, false, true},
                                         {"StoppedCleanIsRemoved", true, true, false, true, false},
                                         {"StoppedOwingARestore", true, true, true, false, false},
                                         {"SuspendedIoIsNotUnexpected", false, false, false, true, false}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs;
    Bench bench;
    // Gives the session a held press and some wheel movement, so that the clean-up has something
    // to clear. The ticket is asserted first, since an empty table would pass the later check
    // without proof.
    bench.feed(press(kGb));
    bench.feed(turn(5));
    ASSERT_EQ(bench.state.press_tickets.size(), 1u);
    // Puts the session into its stopping state by hand; otherwise the end below would be taken for
    // an unexpected one.
    if (c.stopping) begin_stop(bench.entry());
    bench.out->calls.clear();

    EXPECT_TRUE(bench.end(c.outcome ? std::optional(owed()) : std::nullopt, c.io_open));
    EXPECT_EQ(bench.out->calls, (std::vector<std::string>{"end cfg1@7", "cancel cfg1@7"}));
    EXPECT_TRUE(bench.state.press_tickets.empty());
    EXPECT_TRUE(bench.state.thumbwheel_states.empty());
    EXPECT_EQ(logs.count("capture session ended unexpectedly, delaying re-arm", kTarget), c.rearm ? 1u : 0u);
    EXPECT_EQ(bench.state.sessions.contains(kKey), !c.removed);
    // The entry is gone, and the lookup below would throw.
    if (c.removed) continue;
    const auto* ended = std::get_if<session_state::Ended>(&bench.entry().state);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->rearm_at, c.rearm ? std::optional(bench.t0 + 1s) : std::nullopt);
    ASSERT_EQ(ended->restore.has_value(), c.outcome);
    if (c.outcome) {
      // A restore gets its own retry time, one second on, even where the session was stopped on
      // purpose and has no re-arm time.
      EXPECT_EQ(ended->restore->retry_at, bench.t0 + 1s);
      EXPECT_EQ(ended->restore->restore.thumbwheel_index, std::optional<std::uint8_t>(3));
    }
  }
}

// A late report may come from an older epoch or repeat an end already recorded. It must return
// false, make no calls and leave the entry as it was.
TEST(Dispatch, SessionEndedOfAnotherSessionIsDropped) {
  struct Case {
    std::string name;
    SessionSource from;
    bool end_first;
  };
  for (const auto& c : std::vector<Case>{{"OlderEpoch", source(6), false}, {"AlreadyEnded", source(), true}}) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture logs;
    Bench bench;
    if (c.end_first) {
      ASSERT_TRUE(bench.end(std::nullopt));
    }
    bench.out->calls.clear();
    // Carries a restore on purpose: if the report were accepted by mistake, that restore would
    // show up in the ended entry.
    EXPECT_FALSE(bench.end(owed(), true, c.from));
    EXPECT_TRUE(bench.out->calls.empty());
    EXPECT_EQ(bench.entry().is_active(), !c.end_first);
    if (c.end_first) {
      EXPECT_FALSE(std::get<session_state::Ended>(bench.entry().state).restore.has_value());
    }
    // The single message in the second case stems from the first, accepted end; the repeated one
    // must not add another.
    EXPECT_EQ(logs.count("capture session ended unexpectedly, delaying re-arm", kTarget), c.end_first ? 1u : 0u);
  }
  // With no sessions at all, the end of an unknown one is dropped as well instead of creating an
  // entry.
  Bench empty;
  empty.state.sessions.clear();
  EXPECT_FALSE(empty.end(owed()));
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::gesture
