/*
 * Carries out button actions on the desktop or the device. `execute_action` compares the captured
 * pointer target with the present one, then branches to browser navigation, DPI, SmartShift or
 * plain injection; the ring trigger alone skips that check. Requests arrive through
 * `action_worker_loop`, without a device key, or through `ExecutorEffects`, which passes one
 * along. Held shortcuts don't pass through `execute_action`: the caller has to call `recheck` and
 * then `update_held` itself.
 */
#include "agent_core/runtime/executor.hpp"

#include <exception>
#include <stdexcept>

#include "agent_core/hardware/dpi_write.hpp"
#include "agent_core/hardware/smartshift_toggle.hpp"
#include "agent_core/hardware/write_job.hpp"
#include "inject/inject.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::runtime {

namespace {

using core::binding::Action;
using core::binding::ActionKind;
using quillfen::hook::linux::pointer::PointerTarget;

using Kind = PointerTarget::Kind;

// Reached when the target was unknown at capture and still is. `Captured` proceeds without the
// focus check, as there is no window to compare, while a navigation capture yields the verdict
// that keeps `navigate` from injecting.
TargetVerdict resolve_unknown(const CapturedTarget& target) {
  return target.mode == CaptureMode::Captured ? TargetVerdict::proceed()
                                              : TargetVerdict::navigation_unavailable(target.navigation_pid);
}

// An executor with its own `inject` function replaces the real injection.
void inject_action(const ActionExecutor& executor, const Action& action) {
  if (executor.inject) {
    executor.inject(action);
  } else {
    inject::execute(action);
  }
}

// `begin` claims the direction before anything is injected, so a second dispatch of the same press
// finds it taken. The claim is then withdrawn or refreshed, depending on whether something was
// sent. `debounce` must be set, as it is dereferenced unchecked.
void navigate(const ActionExecutor& executor, const Action& action, const TargetVerdict& verdict) {
  NavigationDebounce& table = *executor.debounce;
  const auto stamp = table.begin(action.kind(), Clock::now());
  if (!stamp) {
    QF_INFO(kTarget, "browser nav debounced — duplicate dispatch path suppressed", {{"action", action.log_label()}});
    return;
  }
  switch (verdict.kind) {
    case TargetVerdict::Kind::NavigationUnavailable:
      QF_INFO(kTarget, "captured Safari navigation unavailable — keyboard fallback suppressed",
              {{"pid", verdict.navigation_pid}, {"action", action.log_label()}});
      // Nothing was sent, so the claim is given back and the next attempt isn't suppressed.
      table.withdraw(action.kind(), *stamp);
      return;
    case TargetVerdict::Kind::Proceed:
      inject_action(executor, action);
      // Restarts the window once injection is done. With a window of 100 ms, a claim at 0 and an
      // injection ending at 30, the next navigation is accepted from 130.
      table.refresh(action.kind(), *stamp, Clock::now());
      return;
    case TargetVerdict::Kind::Rejected:
      break;
  }
  // `execute_action` returns on `Rejected` before it gets here, so arriving means a caller skipped
  // that step.
  throw std::logic_error("internal error: entered unreachable code: pointer targets resolve before navigation");
}

void dpi_step(const ActionExecutor& executor, const Action& action, std::optional<std::string_view> device_key) {
  std::optional<orchestrator::DpiSelection> selection;
  if (executor.dpi_cycle) {
    selection = executor.dpi_cycle->write([&](orchestrator::DpiCycle& cycle) {
      if (action.kind() == ActionKind::CycleDpiPresets) return cycle.cycle(device_key);
      // An action without a preset number selects preset 0.
      return cycle.set_preset(device_key, action.dpi_preset().value_or(0));
    });
  }
  // Covers both an executor without a DPI cycle and a cycle that has nothing to select for this
  // device.
  if (!selection) {
    QF_INFO(kTarget, std::string(orchestrator::no_dpi_presets_message), {{"action", action.log_label()}});
    return;
  }
  QF_INFO(kTarget, "DPI action → writing to device", {{"dpi", selection->dpi}});
  // Started after the cycle's `write` call has returned, so the device write doesn't happen inside
  // it.
  hardware::spawn_dpi_write(hardware::WriteJob::create(selection->route, executor.hardware), selection->dpi,
                            executor.write_timings);
}

void smartshift_toggle(const ActionExecutor& executor, std::optional<std::string_view> device_key) {
  std::optional<core::hid::route::DeviceRoute> route;
  if (executor.dpi_cycle) {
    route = executor.dpi_cycle->read([&](const orchestrator::DpiCycle& cycle) -> std::optional<core::hid::route::DeviceRoute> {
      std::optional<std::string_view> key = device_key;
      // The cycle's own device stands in only when no key was given. A given key without an entry
      // is not replaced, and the toggle is skipped.
      if (!key && cycle.device_key) key = *cycle.device_key;
      if (!key) return std::nullopt;
      auto it = cycle.entries.find(std::string(*key));
      if (it == cycle.entries.end()) return std::nullopt;
      // Returned by value, so the route stays usable after the read has ended.
      return it->second.route;
    });
  }
  if (!route) {
    QF_DEBUG(kTarget, "no target device — SmartShift toggle skipped");
    return;
  }
  QF_INFO(kTarget, "SmartShift toggle → flipping wheel mode");
  hardware::spawn_smartshift_toggle(hardware::WriteJob::create(*route, executor.hardware), executor.write_timings);
}

}  // namespace

std::shared_ptr<const PointerQueries> PointerQueries::x11() {
  // Built on first use and shared from then on; the language makes this initialization safe across
  // threads.
  static const auto queries = std::make_shared<const PointerQueries>(PointerQueries{
      [] { return quillfen::hook::linux::pointer::window_under_pointer().target; },
      [](const PointerTarget& t) { return quillfen::hook::linux::pointer::active_window_matches(t); }});
  return queries;
}

// Callers that take their table from here share one, so separate dispatch paths can suppress each
// other's duplicates.
std::shared_ptr<NavigationDebounce> NavigationDebounce::process() {
  static const auto table = std::make_shared<NavigationDebounce>();
  return table;
}

// Any direction other than forward maps to the slot for back, so callers should pass only those
// two. The caller must hold `mutex_`.
std::optional<Clock::time_point>& NavigationDebounce::slot(ActionKind direction) {
  return slots_[direction == ActionKind::BrowserForward ? 1 : 0];
}

std::optional<Clock::time_point> NavigationDebounce::begin(ActionKind direction, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& last = slot(direction);
  // With a window of 100 ms and a last stamp of 1000, a call at 1099 is refused and one at 1100
  // accepted. A time before the stamp is refused too: callers read the clock before taking the
  // lock, so another thread may have stored a later one. A refusal leaves the stamp as it is, so
  // repeated duplicates don't stretch the window.
  if (last && (now < *last || now - *last < window)) return std::nullopt;
  last = now;
  return now;
}

void NavigationDebounce::withdraw(ActionKind direction, Clock::time_point stamp) {
  std::lock_guard lock(mutex_);
  // Clears the slot only while it still holds this caller's stamp, so a newer claim survives. An
  // empty slot never matches.
  if (auto& last = slot(direction); last == stamp) last.reset();
}

void NavigationDebounce::refresh(ActionKind direction, Clock::time_point stamp, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (auto& last = slot(direction); last == stamp) last = now;
}

bool focus_dependent(const Action& action) noexcept {
  const auto k = action.kind();
  // Relies on the order of the enumerators: a kind added between `Copy` and `ReloadPage` becomes
  // focus dependent without any change here.
  if (k >= ActionKind::Copy && k <= ActionKind::ReloadPage) return true;
  switch (k) {
    case ActionKind::AppExpose:
    case ActionKind::CustomShortcut:
    case ActionKind::HoldShortcut:
    case ActionKind::TypeText:
    case ActionKind::RunAppleScript:
    case ActionKind::RunShellCommand:
    case ActionKind::Workflow:
      return true;
    default:
      return false;
  }
}

// Decides from the capture mode first and asks the window system only for captured targets. The
// kind must match, then the window, and for actions that go to the focused window, the focus as
// well.
TargetVerdict recheck_pointer_target(const CapturedTarget& target, const Action& action,
                                     const PointerQueries& queries) {
  switch (target.mode) {
    case CaptureMode::NavigationUnavailable:
      return TargetVerdict::navigation_unavailable(target.navigation_pid);
    case CaptureMode::Unchecked:
      // Without a captured target there is nothing to compare, so even focus-dependent actions go
      // ahead.
      return TargetVerdict::proceed();
    case CaptureMode::Captured:
    case CaptureMode::CapturedNavigation:
      break;
  }
  const PointerTarget now = queries.window_under_pointer();
  const PointerTarget& then = target.target;
  if (now.kind != then.kind) return TargetVerdict::rejected();
  switch (then.kind) {
    case Kind::Unknown:
      return resolve_unknown(target);
    case Kind::Unsupported:
      return TargetVerdict::rejected();
    case Kind::Window:
      // Both must match: the same process may own several windows.
      if (now.pid != then.pid || now.window != then.window) return TargetVerdict::rejected();
      break;
    case Kind::NoWindow:
      // An empty spot under the pointer is enough for actions that don't need focus; the others
      // are rejected below.
      break;
  }
  if (!focus_dependent(action)) return TargetVerdict::proceed();
  // Being under the pointer doesn't make a window active, and keys would go to whichever window
  // is. The query is made only for actions that need it.
  if (then.kind == Kind::Window && queries.active_window_matches(then)) return TargetVerdict::proceed();
  return TargetVerdict::rejected();
}

TargetVerdict recheck_pointer_target(const CapturedTarget& target, const Action& action) {
  return recheck_pointer_target(target, action, *PointerQueries::x11());
}

void execute_action(const ActionExecutor& executor, const Action& action, std::optional<std::string_view> device_key,
                    const CapturedTarget& target) {
  if (action.kind() == ActionKind::ShowActionsRing) {
    // The key is copied into a string, since the trigger is sent on and may outlive the view.
    ActionRingTrigger trigger{device_key ? std::optional<std::string>(*device_key) : std::nullopt};
    if (!executor.ring_trigger.send(std::move(trigger))) {
      QF_WARN(kTarget, "Actions Ring runtime unavailable — trigger ignored");
    }
    return;
  }
  const TargetVerdict verdict = recheck_pointer_target(target, action, *executor.queries);
  // Only `Rejected` stops here. `NavigationUnavailable` goes on and matters to the two browser
  // actions alone; the rest run as if told to proceed.
  if (verdict.kind == TargetVerdict::Kind::Rejected) {
    QF_DEBUG(kTarget, "mouse action target unavailable or no longer matches — skipped",
             {{"action", action.log_label()}});
    return;
  }
  switch (action.kind()) {
    case ActionKind::BrowserBack:
    case ActionKind::BrowserForward:
      navigate(executor, action, verdict);
      return;
    case ActionKind::CycleDpiPresets:
    case ActionKind::SetDpiPreset:
      dpi_step(executor, action, device_key);
      return;
    case ActionKind::ToggleSmartShift:
      smartshift_toggle(executor, device_key);
      return;
    default:
      inject_action(executor, action);
  }
}

void action_worker_loop(rt::MpscReceiver<ActionRequest> receiver, ActionExecutor executor) {
  // Ends when the channel yields no further request.
  while (auto request = receiver.blocking_recv()) {
    try {
      // With no device key, a SmartShift toggle falls back to the cycle's current device.
      execute_action(executor, request->action, std::nullopt, request->target);
    } catch (...) {
      // Caught for each request, so a failing action is reported and the loop goes on to the next.
      rt::report_thread_panic("quillfen-action", std::current_exception());
    }
  }
}

void ExecutorEffects::execute(const Action& action, std::optional<std::string_view> device_key,
                              const CapturedTarget& target) {
  execute_action(executor_, action, device_key, target);
}

TargetVerdict ExecutorEffects::recheck(const CapturedTarget& target, const Action& action) {
  return recheck_pointer_target(target, action, *executor_.queries);
}

// An empty `previous` presses `next`, an empty `next` releases `previous`, and with both set the
// one replaces the other.
void ExecutorEffects::update_held(std::optional<core::binding::KeyChord> previous,
                                  std::optional<core::binding::KeyChord> next) {
  inject::update_held_shortcut(previous, next);
}

}  // namespace quillfen::agent_core::runtime
