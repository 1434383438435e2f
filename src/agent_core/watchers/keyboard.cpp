#include "agent_core/watchers/keyboard.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "agent_core/watchers/capture_common.hpp"
#include "agent_core/watchers/capture_select.hpp"
#include "agent_core/watchers/gesture/session_table.hpp"
#include "device/session/keyboard.hpp"
#include "log/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

namespace quillfen::agent_core::watchers::keyboard {

namespace {

using Clock = std::chrono::steady_clock;
using core::binding::BindingButton;
using core::binding::ButtonBindingTable;
using core::hid::route::DeviceRoute;
using device::receiver_access::ReceiverClaims;
using device::receiver_access::SharedReceiverAccess;
using device::session::gesture::accum::CaptureInput;
using device::session::KeyboardKeyTable;
using device::session::capture_restore::PendingRestore;
using CaptureTag = device::session::gesture::accum::CaptureTag;
using runtime::CapturedTarget;
using runtime::button::LifecycleControl;
using capture_common::make_session_source;
using capture_common::next_session_epoch;
using capture_common::SessionSource;
using capture_common::source_epoch;
using device::receiver_access::capture_held;
namespace arm = capture_select::arm;

// The arms of the stop's waits: for the session's end, and for the gate to
// reopen for a restore still owed.
namespace end_arm {
enum : std::size_t { kEvent, kDeadline };
}  // namespace end_arm
namespace resume_arm {
enum : std::size_t { kResumed, kDeadline };
}  // namespace resume_arm

struct Target {
  std::string name;
  DeviceRoute route;
  KeyboardKeyTable keys;
  ButtonBindingTable bindings;
  bool online = false;
};

struct InputEvent {
  CaptureInput input;
  SessionSource source;
};
struct EndedEvent {
  std::optional<PendingRestore> outcome;
  SessionSource source;
};
using Event = std::variant<InputEvent, EndedEvent>;
using EventSender = rt::UnboundedSender<Event>;

struct Active {
  std::optional<rt::OneshotSender<device::session::StopCause>> stop;  // empty once signalled
  rt::WatchSender<KeyboardKeyTable> keys_to_session;                  // a new table, applied by difference
  std::string name;
  ButtonBindingTable bindings;
  DeviceRoute route;
  KeyboardKeyTable keys;
  SessionSource source;
  bool stopping = false;
  // Whether the session diverts its keys again by itself on the keyboard's
  // wake broadcast.
  device::session::WakeRearm wake_rearm;
  bool away = false;  // kept while the keyboard is listed offline
  // The key table this slot was last checked against and kept by: its
  // name, bindings and route (and keys, once online) are the slot's.
  orchestrator::KeyTableValue checked;
};
struct OwedRestore {
  PendingRestore job;
  Clock::time_point retry_at;
};
struct Ended {
  std::optional<OwedRestore> restore;
  std::optional<Clock::time_point> rearm_at;
};
using Slot = std::variant<std::monostate, Active, Ended>;

std::optional<Target> desired_target(const ReceiverClaims& claims, const orchestrator::KeyTableValue& table) {
  if (capture_held(claims) || !table) return std::nullopt;
  return Target{table->device_key, table->route, table->session_keys(), table->tap_bindings, table->online};
}

// The key table names this route's keyboard and says it is not connected:
// it cannot answer until it comes back, which republishes the table.
bool listed_offline(const orchestrator::KeyTableValue& table, const DeviceRoute& route) {
  return table && !table->online && table->route == route;
}

// The key a captured input carries: the button's tag in `control`, a raw
// control's id in `value`.
std::optional<BindingButton> key_of(const CaptureInput& input) {
  const auto tag = input.control();
  if (tag == static_cast<std::uint16_t>(BindingButton::Form::Control))
    return BindingButton::control(static_cast<std::uint16_t>(input.value()));
  if (tag >= BindingButton::named_count) return std::nullopt;
  return BindingButton(static_cast<BindingButton::Form>(tag));
}

using rt::sleep_until;

asio::awaitable<void> capture_task(DeviceRoute route, KeyboardKeyTable keys, device::session::SessionLinks links,
                                   device::session::keyboard::KeyTableUpdates updates, SharedReceiverAccess guard,
                                   device::session::CaptureSender::Gone inputs_gone, EventSender events,
                                   SessionSource source) {
  std::optional<PendingRestore> outcome;
  {
    auto result = co_await device::session::keyboard::run_capture(std::move(route), std::move(keys), std::move(links),
                                                                  std::move(updates));
    if (result) {
      outcome = std::move(*result);
    } else {
      QF_DEBUG(kTarget, "keyboard capture session ended", {{"error", result.error().error.to_string()}});
      outcome = std::move(result.error().pending);
    }
  }
  // The session's input sender goes with it (the channel's reader may hold
  // the last copy for a report); once it is gone the end notice can follow.
  (void)co_await inputs_gone.recv();
  events.send(EndedEvent{std::move(outcome), std::move(source)});
  { auto released = std::move(guard); }
}

class Watcher {
 public:
  explicit Watcher(KeyboardInputs in)
      : in_(std::move(in)),
        claims_(in_.access.subscribe()),
        cache_changes_(in_.cache.subscribe_changes()),
        inventory_(in_.inventory ? std::move(*in_.inventory) : observable::Observable::create()),
        inventory_rx_(inventory_.subscribe()) {
    auto [tx, rx] = rt::unbounded_mpsc<Event>();
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  asio::awaitable<WatcherExit> run(StopReceiver stop) {
    bool resync = true;
    rt::Selector selector;
    for (;;) {
      if (resync) {
        resync = false;
        if (in_.gate.is_open()) {
          const ReceiverClaims claims = *claims_.borrow_and_update();
          const orchestrator::KeyTableValue table = *in_.keys.borrow_and_update();
          co_await sync_session(claims, desired_target(claims, table), table != nullptr);
        }
      }
      const auto wake = wake_at();
      if (wake && Clock::now() >= *wake) {
        resync = true;
        continue;
      }
      auto turn = co_await capture_select::next_turn(selector, stop, *events_rx_, in_.keys, claims_,
                                                     in_.gate.changed_arm(), cache_changes_, owed() != nullptr, wake);
      switch (turn.index()) {
        case arm::kStop:
          co_return co_await stop_sequence();
        case arm::kEvent: {
          auto& event = std::get<arm::kEvent>(turn);
          if (!event) co_return WatcherExit::EndedEarly;  // cannot happen: we hold a sender
          if (handle_event(std::move(*event), in_.gate.is_open())) resync = true;
          break;
        }
        case arm::kTable:
        case arm::kClaims:
        case arm::kGate:
          if (auto exit = capture_select::on_watch_arm(turn, resync)) co_return *exit;
          break;
        case arm::kRestore:
          if (!std::get<arm::kRestore>(turn)) co_return WatcherExit::EndedEarly;
          if (in_.gate.is_open()) {
            if (auto* restore = owed()) {
              restore->retry_at = Clock::now();
              resync = true;
            }
          }
          break;
        default:
          resync = true;
          break;
      }
    }
  }

 private:
  OwedRestore* owed() {
    auto* ended = std::get_if<Ended>(&slot_);
    return ended && ended->restore ? &*ended->restore : nullptr;
  }

  // When the timer branch fires; none while the receiver is claimed or I/O
  // is suspended.
  std::optional<Clock::time_point> wake_at() {
    if (capture_held(*claims_.borrow()) || in_.gate.is_suspended()) return std::nullopt;
    const auto* ended = std::get_if<Ended>(&slot_);
    if (!ended) return std::nullopt;
    if (ended->restore) {
      if (awaits_keyboard(*ended->restore)) return std::nullopt;
      return ended->restore->retry_at;
    }
    return ended->rearm_at;
  }

  // Listed offline by the key table, or by the inventory once the table no
  // longer names it.
  bool away(const DeviceRoute& route) {
    return listed_offline(*in_.keys.borrow(), route) ||
           gesture::listed_offline(inventory_rx_.borrow()->receivers, route);
  }

  // An owed restore to a keyboard listed offline waits for it to come back,
  // not for a timer: asking it would only be answered "out of reach".
  bool awaits_keyboard(const OwedRestore& owed) { return away(owed.job.route); }

  void end_source(const SessionSource& source) const {
    in_.buttons.submit(runtime::button::EndSource{source});
  }

  void normalise_ended() {
    if (auto* ended = std::get_if<Ended>(&slot_); ended && !ended->restore && !ended->rearm_at) slot_ = std::monostate{};
  }

  // A keyboard listed offline cannot take the restore: its session leaves it
  // owed, unwritten, for when the keyboard is back.
  void signal_stop(Active& active) {
    using device::session::StopCause;
    active.stopping = true;
    if (active.stop) {
      active.stop->send(away(active.route) ? StopCause::DeviceAway : StopCause::Stop);
      active.stop.reset();
    }
    end_source(active.source);
  }

  // A keyboard that went away (asleep, on another host) cannot answer. A
  // session that diverts its keys again on the keyboard's wake keeps
  // listening, sending nothing, so the press that wakes it is not lost to
  // the inventory pass that lists it again; any other ends, and the keyboard
  // is armed again when it comes back. Kept: the key table lists the
  // keyboard offline, or names no keyboard while the inventory lists this
  // one offline (offline, its settings key may be another), and no claim
  // wants the receivers.
  // The target is its route (none: no target) and whether it is online.
  bool keep_while_away(Active& active, const DeviceRoute* target_route, bool target_online) {
    if (!device::session::rearms_on_wake(active.wake_rearm) || capture_held(*claims_.borrow())) return false;
    const bool kept = target_route ? *target_route == active.route && !target_online
                                   : gesture::listed_offline(inventory_rx_.borrow()->receivers, active.route);
    if (kept && !active.away)
      QF_DEBUG(kTarget, "keyboard listed offline — its session listens for its wake", {{"route", active.route.to_string()}});
    active.away = kept;
    return kept;
  }

  // Each key checks the session against the bindings first. Key tables are
  // immutable, so the one the slot was already checked against is not
  // copied and compared again: only the claims and the keyboard's presence
  // can have changed.
  void revalidate_for_input() {
    const ReceiverClaims claims = *claims_.borrow();
    const orchestrator::KeyTableValue table = *in_.keys.borrow();
    auto* active = std::get_if<Active>(&slot_);
    if (!active || active->stopping) return;
    if (table && table == active->checked && !capture_held(claims)) {
      if (!keep_while_away(*active, &table->route, table->online) && !table->online) signal_stop(*active);
      return;
    }
    revalidate_session(desired_target(claims, table));
    active = std::get_if<Active>(&slot_);
    if (active && !active->stopping && table && !capture_held(claims) && table->route == active->route)
      active->checked = table;
  }

  void revalidate_session(const std::optional<Target>& target) {
    auto* active = std::get_if<Active>(&slot_);
    if (!active || active->stopping) return;
    active->checked.reset();
    const bool kept = keep_while_away(*active, target ? &target->route : nullptr, target && target->online);
    if (kept && !target) return;
    if (target && target->route == active->route) {
      if (!target->online && !kept) {
        signal_stop(*active);
        return;
      }
      // A new key table waits for the keyboard's return: it takes no write
      // while away.
      const bool new_keys = target->online && target->keys != active->keys;
      if (!new_keys && target->name == active->name && target->bindings == active->bindings) return;
      // The session diverts what the new table adds and gives back what it
      // drops; the keys both bind stay diverted, untouched.
      if (new_keys) {
        active->keys = target->keys;
        active->keys_to_session.send(target->keys);
      }
      active->name = target->name;
      active->bindings = target->bindings;
      end_source(active->source);
      auto label = std::make_shared<const std::string>(active->name);
      active->source = make_session_source(std::move(label), source_epoch(active->source));
      return;
    }
    signal_stop(*active);
  }

  // Restores an owed job under shared access; what is still owed, if any.
  asio::awaitable<std::optional<PendingRestore>> restore(PendingRestore job) {
    device::session::capture_restore::restore_on_own_channel_when_back(job, in_.cache);
    co_return co_await device::session::capture_restore::restore_controls(std::move(job), in_.cache);
  }

  asio::awaitable<void> sync_session(const ReceiverClaims& claims, std::optional<Target> target,
                                     bool plan_has_keyboard) {
    const auto now = Clock::now();
    if (!plan_has_keyboard) {
      if (auto* ended = std::get_if<Ended>(&slot_)) {
        ended->rearm_at.reset();
        normalise_ended();
      }
    }
    if (std::holds_alternative<Active>(slot_)) {
      revalidate_session(target);
      co_return;
    }
    if (capture_held(claims)) co_return;

    std::optional<SharedReceiverAccess> guard;
    if (auto* pending = owed(); pending && pending->retry_at <= now && !awaits_keyboard(*pending)) {
      guard = in_.access.try_shared();
      if (guard) {
        auto job = std::move(pending->job);
        std::get<Ended>(slot_).restore.reset();
        auto left = co_await restore(std::move(job));
        if (left) std::get<Ended>(slot_).restore = OwedRestore{std::move(*left), Clock::now() + in_.timings.retry};
        normalise_ended();
      } else {
        pending->retry_at = now + in_.timings.retry;
      }
    }

    if (target && !target->online)
      QF_DEBUG(kTarget, "keyboard listed offline — armed when it comes back", {{"route", target->route.to_string()}});

    const bool free = std::holds_alternative<std::monostate>(slot_) || [&] {
      const auto* ended = std::get_if<Ended>(&slot_);
      return ended && !ended->restore && (!ended->rearm_at || *ended->rearm_at <= now);
    }();
    if (!free || !target) co_return;
    if (!target->online) {
      // Armed when it comes back: the table changes then.
      if (auto* ended = std::get_if<Ended>(&slot_)) ended->rearm_at.reset();
      normalise_ended();
      co_return;
    }
    if (!guard) guard = in_.access.try_shared();
    if (!guard) {
      slot_ = Ended{std::nullopt, now + in_.timings.retry};
      co_return;
    }
    co_await start_session(std::move(*target), std::move(*guard));
  }

  asio::awaitable<void> start_session(Target target, SharedReceiverAccess guard) {
    auto exec = co_await asio::this_coro::executor;
    auto [stop_tx, stop_rx] = rt::oneshot<device::session::StopCause>();
    auto [keys_tx, keys_rx] = rt::watch<KeyboardKeyTable>(target.keys);
    SessionSource source = make_session_source(std::make_shared<const std::string>(target.name), next_session_epoch());
    // Each input goes straight into the watcher's queue, tagged with its
    // session; a gone watcher drops it.
    auto [input_tx, inputs_gone] = device::session::CaptureSender::to(
        [events = *events_tx_, source](const CaptureInput& input) mutable { events.send(InputEvent{input, source}); });
    auto wake_rearm = device::session::make_wake_rearm();
    device::session::SessionLinks links{in_.cache,
                                        in_.gate,
                                        std::move(stop_rx),
                                        std::make_shared<device::session::ActiveCapture>(),
                                        std::move(input_tx),
                                        in_.timings.session,
                                        wake_rearm};
    asio::co_spawn(exec,
                   capture_task(target.route, target.keys, std::move(links), std::move(keys_rx), std::move(guard),
                                std::move(inputs_gone), *events_tx_, source),
                   asio::detached);
    slot_ = Active{std::move(stop_tx),        std::move(keys_tx),     std::move(target.name),
                   std::move(target.bindings), std::move(target.route), std::move(target.keys),
                   std::move(source),          false,                  std::move(wake_rearm),
                   false,                      nullptr};
  }

  // True asks the loop for a sync.
  bool handle_event(Event event, bool io_open) {
    if (auto* input = std::get_if<InputEvent>(&event)) {
      handle_input(*input, io_open);
      return false;
    }
    return handle_ended(std::get<EndedEvent>(std::move(event)), io_open);
  }

  void handle_input(const InputEvent& event, bool io_open) {
    if (io_open && std::holds_alternative<Active>(slot_)) revalidate_for_input();
    auto* active = std::get_if<Active>(&slot_);
    if (!active || source_epoch(active->source) != source_epoch(event.source)) {
      end_source(event.source);
      QF_DEBUG(kTarget, "input from a stale keyboard session — ignored", {{"epoch", source_epoch(event.source)}});
      return;
    }
    const auto key = key_of(event.input);
    if (!key) return;
    const auto source = active->source;
    const auto found = active->bindings.find(*key);
    const core::binding::Binding* binding = found == active->bindings.end() ? nullptr : &found->second;
    switch (event.input.tag()) {
      case CaptureTag::ButtonPress:
        // The worker runs the action meanwhile: the line costs the press no
        // time.
        (void)in_.buttons.press(source, LifecycleControl{*key}, binding, CapturedTarget::unchecked());
        if (binding) {
          QF_INFO(kTarget, "keyboard key → handling binding",
                  {{"button", button_debug(*key)}, {"action", binding->tap_action().log_label()}});
        } else {
          QF_DEBUG(kTarget, "keyboard key with no binding — ignored", {{"button", button_debug(*key)}});
        }
        break;
      case CaptureTag::ButtonRelease:
        in_.buttons.release(source, LifecycleControl{*key});
        break;
      case CaptureTag::ButtonPulse:
        in_.buttons.pulse(source, LifecycleControl{*key}, binding, CapturedTarget::unchecked());
        break;
      default:
        break;
    }
  }

  bool handle_ended(EndedEvent event, bool io_open) {
    const auto deadline = Clock::now() + in_.timings.retry;
    auto* active = std::get_if<Active>(&slot_);
    if (!active || source_epoch(active->source) != source_epoch(event.source)) return false;
    // A keyboard that went away (asleep, on another host) ends its session
    // as expected; it is armed again when it comes back.
    const bool unexpected = io_open && !active->stopping && !away(active->route);
    // A copy: the slot is replaced below.
    const SessionSource source = active->source;
    Ended ended;
    if (event.outcome) ended.restore = OwedRestore{std::move(*event.outcome), deadline};
    if (unexpected) ended.rearm_at = deadline;
    slot_ = std::move(ended);
    end_source(source);
    if (unexpected) QF_WARN(kTarget, "keyboard capture session ended unexpectedly, delaying re-arm");
    normalise_ended();
    return true;
  }

  WatcherExit give_up(std::string_view what) {
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(in_.timings.stop_restore_budget);
    std::string route;
    if (const auto* active = std::get_if<Active>(&slot_)) route = active->route.to_string();
    if (const auto* pending = owed()) route = pending->job.route.to_string();
    QF_WARN(kTarget, "keyboard watcher gave up waiting before stopping — the keyboard may keep diverted keys",
            {{"waiting_for", what}, {"route", route}, {"budget", budget.count()}});
    return WatcherExit::EndedEarly;
  }

  asio::awaitable<WatcherExit> stop_sequence() {
    // The owed work may never finish (keyboard gone, gate never reopening);
    // the drain waits for this watcher without a limit of its own.
    const auto give_up_at = Clock::now() + in_.timings.stop_restore_budget;
    if (auto* active = std::get_if<Active>(&slot_); active && !active->stopping) signal_stop(*active);
    while (std::holds_alternative<Active>(slot_)) {
      auto turn = co_await rt::select_biased(rt::at<end_arm::kEvent>(rt::recv(*events_rx_)),
                                             rt::at<end_arm::kDeadline>(rt::deadline(give_up_at)));
      if (turn.index() == end_arm::kDeadline) co_return give_up("the capture session's end");
      auto& event = std::get<end_arm::kEvent>(turn);
      if (!event) co_return WatcherExit::EndedEarly;
      handle_event(std::move(*event), in_.gate.is_open());
    }
    if (owed()) {
      QF_WARN(kTarget, "keyboard watcher is waiting for pending firmware restoration before stopping");
      while (auto* pending = owed()) {
        if (awaits_keyboard(*pending)) {
          // It cannot answer before the drain ends.
          give_up("keyboard offline");
          co_return WatcherExit::StoppedOnRequest;
        }
        if (in_.gate.is_suspended()) {
          auto resumed = co_await rt::select_biased(
              rt::at<resume_arm::kResumed>(rt::op([this] { return in_.gate.wait_until_resumed(); })),
              rt::at<resume_arm::kDeadline>(rt::deadline(give_up_at)));
          if (resumed.index() == resume_arm::kDeadline || !std::get<resume_arm::kResumed>(resumed))
            co_return give_up("pending firmware restoration");
          pending = owed();
          if (!pending) break;
        }
        pending->retry_at = Clock::now();
        const ReceiverClaims claims = *claims_.borrow();
        co_await sync_session(claims, std::nullopt, false);
        if (!owed()) break;
        const auto next = Clock::now() + in_.timings.retry;
        if (next >= give_up_at) {
          co_await sleep_until(give_up_at);
          co_return give_up("pending firmware restoration");
        }
        co_await sleep_until(next);
      }
    }
    co_return WatcherExit::StoppedOnRequest;
  }

  KeyboardInputs in_;
  rt::WatchReceiver<ReceiverClaims> claims_;
  rt::WatchReceiver<std::uint64_t> cache_changes_;
  std::optional<EventSender> events_tx_;
  std::optional<rt::MpscReceiver<Event>> events_rx_;
  observable::Observable inventory_;
  observable::Observable::Receiver inventory_rx_;
  Slot slot_;
};

}  // namespace

std::string button_debug(const core::binding::BindingButton& button) {
  if (const auto cid = button.cid()) return fmt::format("Control(0x{:04x})", cid->value);
  return std::string(core::binding::named_button_keys[static_cast<std::size_t>(button.form())]);
}

asio::awaitable<WatcherExit> run_keyboard_watcher(KeyboardInputs inputs, StopReceiver stop) {
  Watcher watcher(std::move(inputs));
  co_return co_await watcher.run(std::move(stop));
}

WatcherMain keyboard_main(KeyboardInputs inputs) {
  return [in = std::move(inputs)](StopReceiver stop) mutable { return run_keyboard_watcher(std::move(in), std::move(stop)); };
}

}  // namespace quillfen::agent_core::watchers::keyboard
