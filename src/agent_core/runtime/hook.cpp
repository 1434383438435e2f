/*
 * Decides on the hook threads what becomes of each mouse event; the returned bool says whether the
 * agent has taken it. An event first goes to the monitor if one is recording, then down the
 * button, motion or scroll path. A press looks up the shared hook maps and leaves a record in
 * per-thread state; motion and release go by that record, so a reload between press and release
 * does not change who gets the release. A press or wheel input that its worker does not accept
 * passes through natively. The installer at the end ties the handler, the action thread and the OS
 * hook together.
 */
#include "agent_core/runtime/hook.hpp"

#include <cmath>
#include <set>

#include "core/gesture.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::runtime::hook {

namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::GestureDirection;
using quillfen::hook::linux::HookEvent;
using quillfen::hook::linux::pointer::PointerTarget;
using Form = BindingButton::Form;
namespace linux_hook = quillfen::hook::linux;

// Starts at 1 because a fresh ThreadState carries handler 0, which must match no installation.
std::atomic<std::uint64_t> next_handler_id{1};

// Other buttons pass through whatever the maps say. native_click relies on this, as its default
// case stands for the middle button.
bool handled(BindingButton b) noexcept {
  return b.form() == Form::MiddleClick || b.form() == Form::Back || b.form() == Form::Forward;
}

Action native_click(BindingButton b) {
  switch (b.form()) {
    case Form::Back: return ActionKind::MouseBack;
    case Form::Forward: return ActionKind::MouseForward;
    default: return ActionKind::MiddleClick;
  }
}

// The gesture map's entry for `d`, else its `Click` entry, else the native click.
Action gesture_action(const orchestrator::HookMaps& maps, BindingButton b, std::optional<GestureDirection> d) {
  auto it = maps.gesture_maps.find(b);
  if (it != maps.gesture_maps.end()) {
    if (d) {
      if (auto e = it->second.find(*d); e != it->second.end()) return e->second;
    }
    if (auto e = it->second.find(GestureDirection::Click); e != it->second.end()) return e->second;
  }
  return native_click(b);
}

button::LifecycleControl control(BindingButton b) { return button::LifecycleControl{b}; }

}  // namespace

// Pairs presses with releases on one hook thread, so it needs no lock. At most one gesture is open
// at a time, and held_buttons names the plain presses taken over; a release found in neither goes
// through.
struct InputHookHandler::ThreadState {
  struct GesturePress {
    Clock::time_point started;
    button::PressTicket ticket;
    BindingButton button;
    core::gesture::GestureAccumulator accumulator;
  };
  std::uint64_t handler = 0;
  std::optional<GesturePress> gesture;
  std::set<BindingButton> held_buttons;
};

InputHookHandler::InputHookHandler(HandlerHandles handles, rt::MpscSender<ActionRequest> actions,
                                   HandlerTimings timings)
    : handles_(std::move(handles)), actions_(std::move(actions)), timings_(timings), id_(next_handler_id.fetch_add(1)) {}

InputHookHandler::ThreadState& InputHookHandler::thread_state() {
  // Per hook thread; a thread that meets another installation starts afresh.
  thread_local ThreadState state;
  if (state.handler != id_) state = ThreadState{id_, std::nullopt, {}};
  return state;
}

CapturedTarget InputHookHandler::captured(const std::optional<PointerTarget>& target) const {
  return target ? CapturedTarget::captured(*target) : CapturedTarget::unchecked();
}

bool InputHookHandler::on_input_event(const HookEvent& event) {
  // Recording comes before the decision, so button and wheel events that are then let through are
  // seen too. Motion is not recorded.
  if (handles_.monitor && handles_.monitor->recording()) {
    if (const auto* b = std::get_if<linux_hook::ButtonEvent>(&event)) {
      handles_.monitor->try_record(MonitorButton{b->button.label(), b->pressed});
    } else if (const auto* s = std::get_if<linux_hook::ScrollEvent>(&event)) {
      handles_.monitor->try_record(MonitorWheel{static_cast<float>(s->delta.x), static_cast<float>(s->delta.y)});
    }
  }
  if (const auto* b = std::get_if<linux_hook::ButtonEvent>(&event)) return on_button(*b);
  if (const auto* m = std::get_if<linux_hook::MotionEvent>(&event)) {
    ThreadState& t = thread_state();
    if (t.gesture) on_motion(*m, t);
    return false;  // the pointer keeps moving, gesture or not
  }
  return on_scroll(std::get<linux_hook::ScrollEvent>(event).delta);
}

bool InputHookHandler::on_button(linux_hook::ButtonEvent e) {
  if (!handled(e.button)) return false;
  ThreadState& t = thread_state();
  return e.pressed ? on_press(e.button, t) : on_release(e.button, t);
}

bool InputHookHandler::on_press(BindingButton b, ThreadState& t) {
  std::optional<Binding> binding;
  bool has_gesture = false;
  std::optional<PointerTarget> target;
  // If the callback does not run, the defaults stand: no binding, no gesture, no target. The press
  // then fails the binding check further down and goes through as a native click.
  handles_.hook_maps->try_read([&](const orchestrator::HookMaps& maps) {
    if (auto it = maps.tap_bindings.find(b); it != maps.tap_bindings.end()) binding = it->second;
    has_gesture = maps.gesture_maps.contains(b);
    target = maps.pointer_target;
  });
  const CapturedTarget capture = captured(target);
  const auto source = button::PressSource::current_hook_thread();
  const auto now = Clock::now();

  bool plain = !has_gesture;
  // With a gesture open, a press of the same button starts over, as no release has cleared the
  // record. Another button takes over only once the first has been held for the takeover time:
  // with the default 10 s, Back held for 12 s is cancelled when Forward is pressed, while after 4
  // s Forward counts as a plain button with its own tap binding.
  if (has_gesture && t.gesture) {
    if (t.gesture->button == b) {
      t.gesture.reset();
    } else if (now - t.gesture->started >= timings_.gesture_takeover) {
      handles_.buttons.cancel_press(t.gesture->ticket);
      t.gesture.reset();
    } else {
      plain = true;
    }
  }

  if (!plain) {
    // No binding goes along, because the action is known only at a swipe or at the release;
    // resolve_gesture then names this press by its ticket.
    if (auto ticket = handles_.buttons.press(source, control(b), nullptr, capture)) {
      t.gesture = ThreadState::GesturePress{now, std::move(*ticket), b,
                                            core::gesture::GestureAccumulator::started_at(now)};
      return true;
    }
    // This press goes through, so a stale entry must not swallow its release.
    t.held_buttons.erase(b);
    return false;
  }

  // A binding that only repeats the native click is left to the mouse. A long press is taken even
  // then, since its hold has to be told apart from its tap.
  if (!binding || (binding->form() != Binding::Form::LongPress && binding->tap_action() == native_click(b))) {
    t.held_buttons.erase(b);
    return false;
  }
  QF_INFO(kTarget, "button → handling binding", {{"button", b.label()}, {"action", binding->tap_action().log_label()}});
  if (handles_.buttons.press(source, control(b), &*binding, capture)) {
    t.held_buttons.insert(b);
    return true;
  }
  t.held_buttons.erase(b);
  return false;
}

bool InputHookHandler::on_release(BindingButton b, ThreadState& t) {
  const auto source = button::PressSource::current_hook_thread();
  if (t.gesture && t.gesture->button == b) {
    ThreadState::GesturePress g = std::move(*t.gesture);
    t.gesture.reset();
    // Once the accumulator has fired for a swipe, the release must not run the click as well.
    if (!g.accumulator.fired) {
      // Stays empty only when the maps could not be read; the press is then released without a
      // click action.
      std::optional<Action> click;
      handles_.hook_maps->try_read(
          [&](const orchestrator::HookMaps& maps) { click = gesture_action(maps, b, std::nullopt); });
      if (click) {
        QF_INFO(kTarget, "gesture click → executing bound action",
                {{"button", b.label()}, {"action", click->log_label()}});
        handles_.buttons.resolve_gesture(g.ticket, *click);
      }
    }
    // Comes after resolve_gesture, so the action is handed over before the press ends, and is sent
    // after a swipe too.
    handles_.buttons.release(source, control(b));
    return true;
  }
  if (t.held_buttons.erase(b) > 0) {
    handles_.buttons.release(source, control(b));
    return true;
  }
  return false;
}

// Needs an open gesture, which on_input_event checks. The gesture stays in place after a swipe, so
// that the release is still recognised and consumed.
void InputHookHandler::on_motion(linux_hook::MotionEvent e, ThreadState& t) {
  auto& g = *t.gesture;
  const auto dir = g.accumulator.push_delta(e.dx, e.dy, Clock::now());
  if (!dir) return;
  std::optional<Action> swipe;
  handles_.hook_maps->try_read([&](const orchestrator::HookMaps& maps) { swipe = gesture_action(maps, g.button, dir); });
  if (!swipe) return;
  QF_INFO(kTarget, "gesture swipe → executing bound action",
          {{"button", g.button.label()}, {"dir", core::binding::name(*dir)}, {"action", swipe->log_label()}});
  handles_.buttons.resolve_gesture(g.ticket, *swipe);
}

bool InputHookHandler::on_scroll(const core::ScrollDelta& d) {
  if (!handles_.scroll.enabled()) return false;
  if (d.unit != core::ScrollUnit::Lines) return false;
  if (!std::isfinite(d.x) || !std::isfinite(d.y) || (d.x == 0 && d.y == 0)) return false;
  const std::uint8_t prefs = handles_.scroll.preferences();
  // Only the vertical axis is scaled. Dividing first makes the factor exactly 1 at sensitivity 14;
  // 28 turns 1 line into 2, and 7 turns it into 0.5.
  const double y = (static_cast<double>(scroll::preferences::sensitivity(prefs)) / 14.0) * d.y;
  // A finite delta near the top of the double range can still overflow in the scaling.
  if (!std::isfinite(y)) return false;
  const auto source = button::PressSource::current_hook_thread();
  if (scroll::preferences::smooth(prefs)) {
    return handles_.scroll.submit(source, scroll::ScrollTiming::smooth(Clock::now()), d.x, y);
  }
  // Without smoothing, an unchanged value needs no worker. Sensitivity 14 ends here, and so does
  // purely horizontal motion, as 0 stays 0 when scaled.
  if (y == d.y) return false;
  return handles_.scroll.submit(source, scroll::ScrollTiming::immediate(), d.x, y);
}

// Has to run on the stopping thread itself, because both the source and the pairing state are
// looked up for the caller.
void InputHookHandler::on_hook_thread_end() {
  // Mended: a hook thread that stops by itself would leave its lifecycles
  // live (a held chord stays down, a long press fires its hold).
  const auto source = button::PressSource::current_hook_thread();
  handles_.buttons.submit(button::EndSource{source});
  handles_.scroll.forget_source(source);
  thread_state() = ThreadState{id_, std::nullopt, {}};
}

std::optional<linux_hook::HookHandle> install_input_hook(HandlerHandles handles, ActionExecutor executor,
                                                         const linux_hook::HookOptions& options) {
  auto [actions_tx, actions_rx] = rt::mpsc<ActionRequest>(kActionQueueCapacity);
  // The thread owns its receiver and executor and refers to nothing on this stack, so it can be
  // detached.
  auto worker = rt::spawn_thread("quillfen-action", [rx = std::move(actions_rx), ex = std::move(executor)]() mutable {
    action_worker_loop(std::move(rx), std::move(ex));
  });
  if (worker) {
    worker->detach();
  } else {
    QF_WARN(kTarget, "could not start the action worker", {{"error", worker.error().message()}});
  }
  auto handler = std::make_shared<InputHookHandler>(std::move(handles), std::move(actions_tx));
  // Both callbacks share ownership of the handler, which keeps it alive after this function
  // returns.
  auto on_event = std::make_shared<std::function<bool(const HookEvent&)>>(
      [handler](const HookEvent& e) { return handler->on_input_event(e); });
  auto on_stop =
      std::make_shared<std::function<void(std::string_view)>>([handler](std::string_view) { handler->on_hook_thread_end(); });
  auto hook = linux_hook::install_mouse_hook(std::move(on_event), std::move(on_stop), options);
  if (!hook) {
    QF_WARN(kTarget, "could not install OS input hook — events will not be captured",
            {{"error", hook.error().to_string()}});
    return std::nullopt;
  }
  QF_INFO(kTarget, "OS input hook installed");
  return std::move(*hook);
}

bool EventMonitorInput::recording() const noexcept {
  return monitor_->state() != event_monitor::MonitorState::Idle;
}

void EventMonitorInput::try_record(MonitorEntry entry) noexcept {
  // An exception leaving a noexcept function would end the process, so both building and storing
  // the event stay inside the try.
  try {
    ipc::MonitorEvent event;
    if (auto* button = std::get_if<MonitorButton>(&entry)) {
      event.value = ipc::MonitorEvent::Button{std::move(button->label), button->pressed};
    } else {
      const auto& wheel = std::get<MonitorWheel>(entry);
      event.value = ipc::MonitorEvent::Scroll{wheel.x, wheel.y};
    }
    monitor_->try_record(std::move(event));
  } catch (...) {
    // A lost monitor entry never stops the input path.
  }
}

}  // namespace quillfen::agent_core::runtime::hook
