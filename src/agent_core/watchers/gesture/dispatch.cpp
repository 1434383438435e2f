/*
 * Turns the events of capture sessions into button presses, gesture actions, scrolling and
 * repeated wheel actions, and moves the sessions through their states. An input first brings its
 * session in line with the holds and the plan, then is matched by epoch and dispatched by tag; an
 * end notice moves the session to Ended with what it still owes. Press tickets and wheel states
 * are keyed by session source, and both are cleared when a session's end is handled or its
 * bindings change. A press must come before its gestures, since they resolve against the ticket it
 * left.
 */
#include "agent_core/watchers/gesture/dispatch.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent_core/watchers/gesture/thumb_wheel.hpp"
#include "inject/inject.hpp"
#include "log/log.hpp"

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
using device::session::gesture::accum::CaptureInput;
using device::session::gesture::accum::CaptureTag;
using orchestrator::BindingFields;
using orchestrator::CapturePlanEntry;
using runtime::CapturedTarget;
using runtime::button::PressTicket;
using runtime::scroll::ScrollTiming;
using Form = BindingButton::Form;
using core::binding::GestureDirection;

// The button an input names: its tag in `control`, a control id in `value`.
std::optional<BindingButton> button_of(const CaptureInput& input) {
  const auto form = input.control();
  // The range check has to precede the cast below: a tag above Control names no button, and the
  // callers then drop the input.
  if (form > static_cast<std::uint16_t>(Form::Control)) return std::nullopt;
  if (form == static_cast<std::uint16_t>(Form::Control))
    return BindingButton::control(static_cast<std::uint16_t>(input.value()));
  return BindingButton(static_cast<Form>(form));
}

// How the per-input events name a button: the variant, with the id of a
// `Control`.
std::string button_debug(const BindingButton& b) {
  if (const auto cid = b.cid()) return fmt::format("Control({})", cid->value);
  return std::string(core::binding::named_button_keys[static_cast<std::size_t>(b.form())]);
}

CapturedTarget target_of(const BindingFields& b) {
  return b.pointer_target ? CapturedTarget::captured(*b.pointer_target) : CapturedTarget::unchecked();
}

// The entry of a live session with the input's epoch, or null.
CaptureSessionEntry* current_entry(SessionTable& sessions, std::string_view key, const SessionSource& source) {
  // The key finds the entry and the epoch tells which session it belongs to: an input of epoch 4
  // is refused once the entry holds epoch 5. A session that is still stopping counts as live.
  const auto it = sessions.find(key);
  if (it == sessions.end() || it->second.is_ended()) return nullptr;
  if (source_epoch(it->second.source) != source_epoch(source)) return nullptr;
  return &it->second;
}

// Needs the ticket that a press of the same button stored under the same source; without it the
// gesture is dropped before its binding is looked up. Click is the highest direction accepted, so
// a greater raw value is discarded before the cast.
void dispatch_gesture(DispatchState& state, const SessionSource& s, const BindingFields& b, BindingButton button,
                      std::uint8_t raw_direction) {
  if (raw_direction > static_cast<std::uint8_t>(GestureDirection::Click)) return;
  const auto direction = static_cast<GestureDirection>(raw_direction);
  const auto ticket = state.press_tickets.find(TicketKey{s, button});
  if (ticket == state.press_tickets.end()) {
    QF_DEBUG(kDispatchTarget, "gesture from a canceled button lifecycle — ignored",
             {{"key", source_label(s)}, {"button", button.label()}, {"direction", core::binding::name(direction)}});
    return;
  }
  // Nothing feeds a second gesture table, so a button without a map has no
  // gesture binding.
  const Action* action = nullptr;
  if (const auto map = b.gesture_sources.find(button); map != b.gesture_sources.end()) {
    if (const auto a = map->second.find(direction); a != map->second.end()) action = &a->second;
  }
  if (!action) {
    QF_DEBUG(kDispatchTarget, "gesture with no binding — ignored",
             {{"key", source_label(s)}, {"button", button.label()}, {"direction", core::binding::name(direction)}});
    return;
  }
  QF_DEBUG(kDispatchTarget, "gesture → action",
           {{"key", source_label(s)},
            {"button", button.label()},
            {"direction", core::binding::name(direction)},
            {"action", action->log_label()}});
  // The ticket stays either way: the release removes it.
  if (!state.outputs->resolve_gesture(ticket->second, *action))
    QF_DEBUG(kDispatchTarget, "gesture press no longer active — ignored",
             {{"key", source_label(s)}, {"button", button.label()}, {"direction", core::binding::name(direction)}});
}

// A button with a gesture map is pressed with a null binding, even if it also has a tap binding,
// because its action is only known once a direction arrives. The press reaches the outputs whether
// or not a binding was found.
void dispatch_press(DispatchState& state, const SessionSource& s, const BindingFields& b, BindingButton button) {
  const bool gesture_button = b.gesture_sources.contains(button);
  const Binding* binding = nullptr;
  if (!gesture_button) {
    if (const auto it = b.tap_bindings.find(button); it != b.tap_bindings.end()) {
      binding = &it->second;
      QF_DEBUG(kDispatchTarget, "HID++ button → binding",
               {{"key", source_label(s)}, {"button", button_debug(button)},
                {"action", binding->tap_action_ref().log_label()}});
    }
  }
  if (!binding)
    QF_DEBUG(kDispatchTarget, "HID++ button with no binding — ignored",
             {{"key", source_label(s)}, {"button", button_debug(button)}});
  auto ticket = state.outputs->press(s, button, binding, target_of(b));
  if (!gesture_button) return;
  // A press that yields no ticket must also remove one left by an earlier press, or a later
  // gesture would resolve against that old press.
  if (!ticket) {
    remove_press_ticket(state.press_tickets, s, button);
    return;
  }
  state.press_tickets.insert_or_assign(TicketKey{s, button}, std::move(*ticket));
}

// Unlike a press, a pulse stores no ticket and reads the tap binding even for a button that has a
// gesture map. An unbound button still goes to the outputs, with a null binding.
void dispatch_pulse(DispatchState& state, const SessionSource& s, const BindingFields& b, BindingButton button) {
  const Binding* binding = nullptr;
  if (const auto it = b.tap_bindings.find(button); it != b.tap_bindings.end()) {
    binding = &it->second;
    QF_DEBUG(kDispatchTarget, "HID++ button pulse → binding",
             {{"key", source_label(s)}, {"button", button_debug(button)},
              {"action", binding->tap_action_ref().log_label()}});
  } else {
    QF_DEBUG(kDispatchTarget, "HID++ button pulse with no binding — ignored",
             {{"key", source_label(s)}, {"button", button_debug(button)}});
  }
  state.outputs->press_pending(s, button, binding, target_of(b));
}

// The entry is keyed by the label alone, without the epoch, so the next session to report under
// the same label overwrites it. The table belongs to the outputs and is reached by reference,
// hence the exclusive lock for the write.
void record_direction(DispatchState& state, const SessionSource& s, bool inverted) {
  auto& table = state.outputs->thumbwheel_directions();
  std::unique_lock lock(table.lock);
  table.inverted.insert_or_assign(std::string(source_label(s)), inverted);
}

// An input's instant, read from the clock the first time it is asked for:
// most inputs never use it (a press, a release, a turn that scrolls at once).
class Instant {
 public:
  Instant() = default;
  explicit Instant(Clock::time_point at) : at_(at) {}
  Clock::time_point get() {
    // Once read, the time stays fixed, so all steps that handle one input reckon from the same
    // instant.
    if (!at_) at_ = Clock::now();
    return *at_;
  }

 private:
  std::optional<Clock::time_point> at_;
};

bool is_scroll(ActionKind k) noexcept {
  return k == ActionKind::ScrollUp || k == ActionKind::ScrollDown || k == ActionKind::HorizontalScrollLeft ||
         k == ActionKind::HorizontalScrollRight;
}

void scroll(DispatchState& state, DirectionState& half, const SessionSource& s, ActionKind direction,
            std::uint16_t res_a, std::uint16_t res_b, std::uint8_t sensitivity, std::uint32_t units,
            Instant& now) {
  const direction_state::Scroll next{res_a, res_b, sensitivity, direction};
  const auto* held = std::get_if<direction_state::Scroll>(&half);
  // Replacing the half drops any repeat counters it held. This happens before the zero check, so
  // even a turn that scrolls nothing ends an earlier repeat.
  if (!held || !(*held == next)) half = next;

  const double amount = thumb_wheel::scroll_amount(sensitivity, res_a, res_b, units);
  if (amount == 0.0) return;
  double dx = 0.0;
  double dy = 0.0;
  // Up is positive on y and right is positive on x: an amount of 2 gives dy = -2 for ScrollDown
  // and dx = -2 for HorizontalScrollLeft. Only the four scroll kinds reach this switch, so the
  // default case is HorizontalScrollRight.
  switch (direction) {
    case ActionKind::ScrollUp: dy = amount; break;
    case ActionKind::ScrollDown: dy = -amount; break;
    case ActionKind::HorizontalScrollLeft: dx = -amount; break;
    default: dx = amount; break;
  }
  auto& out = *state.outputs;
  const bool smooth = runtime::scroll::preferences::smooth(out.scroll_preferences());
  // Vertical scrolling with smooth scrolling off skips the worker; a refused
  // input is written at once, so no turn is lost.
  if (out.scroll_enabled() && std::isfinite(dx) && std::isfinite(dy) && (dx != 0.0 || dy != 0.0) &&
      (smooth || dy == 0.0)) {
    // Only smooth timing reads the clock; with smooth scrolling off, just horizontal turns get
    // here and they go out as immediate.
    const auto timing = smooth ? ScrollTiming::smooth(now.get()) : ScrollTiming::immediate();
    if (out.submit_scroll(s, timing, dx, dy)) return;
  }
  out.emit_scroll(core::ScrollDelta::lines(dx, dy));
}

// Runs the action as often as `count_runs` derives from the kept counters and the new units. The
// counters carry over only while both action and sensitivity are unchanged; a change of either
// starts the count afresh.
void repeat(DispatchState& state, DirectionState& half, const SessionSource& s, const BindingFields& b,
            BindingButton button, const Action& action, std::uint8_t sensitivity, std::uint32_t units,
            Clock::time_point now) {
  std::optional<thumb_wheel::Counters> kept;
  if (const auto* r = std::get_if<direction_state::Repeat>(&half); r && r->action == action &&
                                                                    r->sensitivity == sensitivity)
    kept = thumb_wheel::Counters{r->last_turn, r->last_fire, r->accumulated};
  const auto counted =
      thumb_wheel::count_runs(kept, action.kind(), sensitivity, units, now,
                              thumb_wheel::Windows{state.timings.accumulate_window, state.timings.repeat_interval});
  // The state is stored before the early return for zero runs, so turns too small to fire still
  // add up. With the same action, the stored copy is moved into the new state instead of being
  // copied again on each turn.
  if (auto* r = std::get_if<direction_state::Repeat>(&half); r && r->action == action) {
    *r = direction_state::Repeat{std::move(r->action), sensitivity, now, counted.last_fire, counted.accumulated};
  } else {
    half = direction_state::Repeat{action, sensitivity, now, counted.last_fire, counted.accumulated};
  }

  const std::uint32_t runs = counted.runs;
  if (runs == 0) return;
  QF_DEBUG(kDispatchTarget, "thumb wheel → action",
           {{"key", source_label(s)}, {"button", button_debug(button)}, {"action", action.log_label()},
            {"repeats", runs}});
  const auto target = target_of(b);
  for (std::uint32_t i = 0; i < runs; ++i) state.outputs->execute_action(action, source_label(s), target);
}

void dispatch_rotation(DispatchState& state, const SessionSource& s, const BindingFields& b,
                       const CaptureInput& input, Instant& now) {
  // The control field is read as a signed number: 0xFFFD is -3, a downward turn of 3 units. The
  // value holds two 16-bit halves, the low one first: 0x00780008 gives res_a = 8 and res_b = 120.
  const auto rotation = static_cast<std::int16_t>(input.control());
  if (rotation == 0) return;
  const auto res_a = static_cast<std::uint16_t>(input.value() & 0xFFFF);
  const auto res_b = static_cast<std::uint16_t>(input.value() >> 16);
  const auto actions = thumbwheel_actions(b);
  const bool up = rotation > 0;
  const BindingButton button = up ? Form::ThumbwheelScrollUp : Form::ThumbwheelScrollDown;
  const Action& action = up ? *actions.up : *actions.down;
  // -32768 has no positive 16-bit twin; it counts as 32768 units.
  const auto units = static_cast<std::uint32_t>(std::abs(static_cast<std::int32_t>(rotation)));

  // The first turn of a source creates its state. Each direction has its own half, so turning down
  // leaves the counters of the up action alone.
  auto& wheel = state.thumbwheel_states[s];
  auto& half = up ? wheel.up : wheel.down;
  if (action.kind() == ActionKind::None) {
    // Going idle drops the counters, so units gathered earlier do not count toward an action bound
    // later.
    half = direction_state::Idle{};
  } else if (is_scroll(action.kind())) {
    scroll(state, half, s, action.kind(), res_a, res_b, actions.sensitivity, units, now);
  } else {
    repeat(state, half, s, b, button, action, actions.sensitivity, units, now.get());
  }
}

void dispatch(DispatchState& state, const SessionSource& s, const BindingFields& b, const CaptureInput& input,
              Instant& now) {
  switch (input.tag()) {
    case CaptureTag::Gesture:
      if (const auto button = button_of(input)) dispatch_gesture(state, s, b, *button, input.payload());
      break;
    case CaptureTag::ButtonPress:
      if (const auto button = button_of(input)) dispatch_press(state, s, b, *button);
      break;
    case CaptureTag::ThumbwheelMotion:
      dispatch_rotation(state, s, b, input, now);
      break;
    case CaptureTag::ThumbwheelDirection:
      record_direction(state, s, input.payload() != 0);
      break;
    case CaptureTag::ButtonRelease:
      if (const auto button = button_of(input)) {
        // The release goes to the outputs with or without a ticket, since only presses of gesture
        // buttons store one. Dropping the ticket makes any later gesture of this button wait for a
        // new press.
        state.outputs->release(s, *button);
        remove_press_ticket(state.press_tickets, s, *button);
      }
      break;
    case CaptureTag::ButtonPulse:
      if (const auto button = button_of(input)) dispatch_pulse(state, s, b, *button);
      break;
  }
}

// Checks the session before it delivers the input, so a hold or a new plan takes effect no later
// than the next input. With device I/O closed the checks are skipped and only the epoch match
// remains. The result is false for every input; only an end notice that applies yields true.
bool handle_input(DispatchState& state, manager_event::Input& event, bool io_open, const HoldCountersWatch& holds,
                  const PlanWatch& plan, Instant& now) {
  if (io_open && !state.sessions.empty()) {
    if (const auto it = state.sessions.find(std::string_view(event.key));
        it != state.sessions.end() && !it->second.is_ended()) {
      bool held = false;
      {
        // The inner block ends the borrow of the counters before the session is stopped or
        // resynced.
        const auto claims = holds.borrow();
        held = (*claims)[device::receiver_access::kPairingClaim] != 0 ||
               (*claims)[device::receiver_access::kHostTransitionClaim] != 0;
      }
      if (held) {
        begin_stop(it->second);
      } else {
        const auto current = plan.borrow();
        auto* active = std::get_if<session_state::Active>(&it->second.state);
        // Plans are compared by pointer, so the search is skipped while the plan last checked is
        // still the current one. A missing plan always goes on to the resync, and so does a
        // stopping session, which the resync then leaves as it is.
        if (!active || !*current || *current != active->checked) {
          const CapturePlanEntry* found = nullptr;
          // With no plan at all `found` stays null, which stops the session just as a plan that no
          // longer lists the device does.
          if (*current) {
            for (const auto& e : **current)
              if (e.capture.device_key == event.key) {
                found = &e;
                break;
              }
          }
          // This cause counts only when the device has left the plan: DeviceAway if the inventory
          // lists its route as offline, otherwise a plain stop.
          auto gone = device::session::StopCause::Stop;
          if (const auto* live = it->second.plan_entry();
              !found && live && state.listed_offline && state.listed_offline(live->capture.route))
            gone = device::session::StopCause::DeviceAway;
          resync_session(it->second, found, state, gone);
          // The mark is set after the resync, which clears it, and only if the session is still
          // active. The state is fetched again because the resync may have replaced it.
          if (auto* kept = std::get_if<session_state::Active>(&it->second.state)) kept->checked = *current;
        }
      }
    }
  }

  // From here the entry's own source is used instead of the event's: the resync may have given the
  // session a new label under the same epoch.
  const auto* entry = current_entry(state.sessions, event.key, event.source);
  if (!entry) {
    // Whatever is still held under the refused source is let go, so no press or scroll of a
    // replaced session lingers.
    forget_session_input(state, event.source);
    QF_DEBUG(kTarget, "input from a stale capture session — ignored",
             {{"key", event.key}, {"epoch", source_epoch(event.source)}});
    return false;
  }
  // A session that this input just stopped still gets it.
  dispatch(state, entry->source, entry->plan_entry()->bindings, event.input, now);
  return false;
}

// Ignores a notice whose epoch is not the entry's, so a late end of epoch 4 cannot end its
// successor 5. An ended entry stays in the table only while it owes a restoration or waits to be
// armed again.
bool handle_ended(DispatchState& state, manager_event::SessionEnded& event, bool io_open, Clock::time_point now) {
  const auto deadline = now + state.timings.rearm_delay;
  const auto it = state.sessions.find(std::string_view(event.key));
  if (it == state.sessions.end() || it->second.is_ended() ||
      source_epoch(it->second.source) != source_epoch(event.source))
    return false;
  auto& entry = it->second;
  // A Stopping session ended because it was told to.
  const bool unexpected = io_open && entry.is_active();
  // Restoration and re-arm share one deadline but do not depend on each other: a session that was
  // told to stop may owe a restoration without being armed again, and one that ended by itself may
  // owe nothing and still be re-armed.
  session_state::Ended ended;
  if (event.outcome) ended.restore = session_state::OwedRestore{std::move(*event.outcome), deadline};
  if (unexpected) ended.rearm_at = deadline;
  const bool keep = ended.restore || ended.rearm_at;
  entry.state = std::move(ended);
  // Has to run before the erase below, which would destroy the entry and the source it holds.
  forget_session_input(state, entry.source);
  if (unexpected) QF_WARN(kTarget, "capture session ended unexpectedly, delaying re-arm", {{"key", event.key}});
  if (!keep) state.sessions.erase(it);
  return true;
}

}  // namespace

// An empty `emit` is allowed: direct scrolls then go to the `inject` library call instead.
RuntimeOutputs::RuntimeOutputs(runtime::button::ButtonLifecycleProducer lifecycle, runtime::ActionExecutor executor,
                               runtime::scroll::ScrollProducer scroll, runtime::scroll::ScrollEmitter emit)
    : lifecycle_(std::move(lifecycle)),
      executor_(std::move(executor)),
      scroll_(std::move(scroll)),
      emit_(std::move(emit)) {}

std::optional<PressTicket> RuntimeOutputs::press(const SessionSource& source, BindingButton button,
                                                 const Binding* binding, const CapturedTarget& target) {
  return lifecycle_.press(source, {button}, binding, target);
}
void RuntimeOutputs::release(const SessionSource& source, BindingButton button) { lifecycle_.release(source, {button}); }
void RuntimeOutputs::press_pending(const SessionSource& source, BindingButton button, const Binding* binding,
                                   const CapturedTarget& target) {
  // Sent as a pulse and not as a press, so no ticket comes back to the caller.
  lifecycle_.pulse(source, {button}, binding, target);
}
bool RuntimeOutputs::resolve_gesture(const PressTicket& ticket, const Action& action) {
  return lifecycle_.resolve_gesture(ticket, action);
}
void RuntimeOutputs::end_source(const SessionSource& source) {
  lifecycle_.submit(runtime::button::EndSource{source});
}
bool RuntimeOutputs::scroll_enabled() const { return scroll_.enabled(); }
std::uint8_t RuntimeOutputs::scroll_preferences() const { return scroll_.preferences(); }
bool RuntimeOutputs::submit_scroll(const SessionSource& source, ScrollTiming timing, double dx, double dy) {
  return scroll_.submit(source, timing, dx, dy);
}
void RuntimeOutputs::cancel_scroll(const SessionSource& source) { scroll_.forget_source(source); }
runtime::scroll::ThumbwheelDirections& RuntimeOutputs::thumbwheel_directions() {
  return scroll_.thumbwheel_directions();
}
void RuntimeOutputs::execute_action(const Action& action, std::string_view label, const CapturedTarget& target) {
  runtime::execute_action(executor_, action, label, target);
}
void RuntimeOutputs::emit_scroll(core::ScrollDelta delta) {
  if (emit_) {
    emit_(delta);
  } else {
    inject::emit_scroll(delta);
  }
}

namespace {
bool handle_event(DispatchState& state, CaptureManagerEvent& event, bool io_open, const HoldCountersWatch& holds,
                  const PlanWatch& plan, Instant& now) {
  if (auto* input = std::get_if<manager_event::Input>(&event)) return handle_input(state, *input, io_open, holds, plan, now);
  // An end notice needs the time at once for its deadline, while an input passes the instant on
  // and may never read the clock.
  if (auto* ended = std::get_if<manager_event::SessionEnded>(&event)) return handle_ended(state, *ended, io_open, now.get());
  // A restore's end is the manager's own.
  return false;
}
}  // namespace

// Deadlines and repeat windows are reckoned from the caller's `now`, so the result does not depend
// on the clock.
bool handle_manager_event(DispatchState& state, CaptureManagerEvent event, bool io_open,
                          const HoldCountersWatch& holds, const PlanWatch& plan, Clock::time_point now) {
  Instant at(now);
  return handle_event(state, event, io_open, holds, plan, at);
}

bool handle_manager_event(DispatchState& state, CaptureManagerEvent event, bool io_open,
                          const HoldCountersWatch& holds, const PlanWatch& plan) {
  Instant lazy;
  return handle_event(state, event, io_open, holds, plan, lazy);
}

// Applies the mildest change that fits the new plan entry. No entry stops the session with the
// cause `gone`, a different capture part stops it too, and different bindings alone are swapped in
// while it keeps running. A session that is not active is left untouched.
void resync_session(CaptureSessionEntry& entry, const CapturePlanEntry* plan_entry, DispatchState& state,
                    device::session::StopCause gone) {
  auto* active = std::get_if<session_state::Active>(&entry.state);
  if (!active) return;
  // Cleared on every path, so unless the caller marks a plan as checked afterwards, the next input
  // compares the plan again.
  active->checked = nullptr;
  if (!plan_entry) {
    begin_stop(entry, gone);
    return;
  }
  if (!active->plan_entry.capture_eq(*plan_entry)) {
    begin_stop(entry);
    return;
  }
  if (active->plan_entry.bindings == plan_entry->bindings) return;
  active->plan_entry.bindings = plan_entry->bindings;
  // Held presses and wheel counters belong to the old bindings. They are dropped here, while the
  // entry still has the source they were stored under, and only then does it get its new label.
  forget_session_input(state, entry.source);
  // Same epoch: the session and its inputs stay current under the new label.
  entry.source = make_session_source(std::make_shared<const std::string>(plan_entry->bindings.config_key),
                                     source_epoch(entry.source));
}

// Lets go of all that is held for a source, first in the outputs and then in the tables here.
// Tickets are keyed by source and button, so one source may have several and the whole table is
// scanned.
void forget_session_input(DispatchState& state, const SessionSource& source) {
  state.outputs->end_source(source);
  state.outputs->cancel_scroll(source);
  state.thumbwheel_states.erase(source);
  std::erase_if(state.press_tickets, [&](const auto& item) { return item.first.source == source; });
}

// The pointers lead to the static defaults or into `bindings`, so the result may be used only
// while those bindings live and stay unchanged. With nothing bound, turning up scrolls left and
// turning down scrolls right.
ThumbwheelActions thumbwheel_actions(const BindingFields& bindings) {
  static const Action left(ActionKind::HorizontalScrollLeft);
  static const Action right(ActionKind::HorizontalScrollRight);
  ThumbwheelActions out{&left, &right, bindings.thumbwheel_sensitivity};
  if (const auto it = bindings.tap_bindings.find(Form::ThumbwheelScrollUp); it != bindings.tap_bindings.end())
    out.up = &it->second.tap_action_ref();
  if (const auto it = bindings.tap_bindings.find(Form::ThumbwheelScrollDown); it != bindings.tap_bindings.end())
    out.down = &it->second.tap_action_ref();
  return out;
}

// Removing a ticket that does not exist does nothing, so callers need not know whether the button
// ever had one.
void remove_press_ticket(PressTickets& tickets, const SessionSource& source, BindingButton button) {
  tickets.erase(TicketKey{source, button});
}

}  // namespace quillfen::agent_core::watchers::gesture
