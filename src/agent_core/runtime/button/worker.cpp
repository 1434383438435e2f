// The thread `quillfen-buttons`: feeds the lifecycle table from the queue,
// the control channel, the epoch and the clock, and carries out what the
// table asks for. It sleeps on its queue alone: a shutdown request and an
// epoch raise each come with a message that wakes it, and it waits with a
// deadline only while a hold is pending.
#include <exception>

#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/button/table.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::runtime::button {

namespace {

using core::binding::Action;
using core::binding::KeyChord;

// Runs the whole loop on one thread, so the table and `held_` need no lock; the epoch is read from
// state shared with the producer. Outcomes are carried out on this same thread, which means a slow
// action delays the messages behind it.
class Worker {
 public:
  // The table starts from the current epoch, so the first check doesn't count as a change.
  Worker(rt::MpscReceiver<ButtonLifecycleEvent> queue, rt::MpscReceiver<ShutdownRequest> control,
         std::shared_ptr<detail::Shared> shared, std::shared_ptr<LifecycleEffects> effects, ButtonTimings timings)
      : queue_(std::move(queue)),
        control_(std::move(control)),
        shared_(std::move(shared)),
        effects_(std::move(effects)),
        timings_(timings),
        table_(shared_->epoch.load()) {}

  void run() {
    while (step()) {
    }
    // Releases chords still recorded once the loop has stopped, so that no key stays down.
    release_held();
  }

 private:
  enum class Flow { Continue, Stop };

  // One turn of the receive loop; false once the worker stops.
  bool step() {
    // The control channel is read before the queue, so a shutdown doesn't wait behind queued
    // messages. The acknowledgment goes out only after every lifecycle has ended.
    if (auto request = control_.try_recv()) {
      end_now(CancelReason::Shutdown);
      acknowledge(std::move(*request));
      return false;
    }
    auto got = receive();
    if (!got) {
      if (got.error() == rt::RecvTimeoutError::Closed) {
        end_now(CancelReason::SourceEnded);
        return false;
      }
      // A timeout means the earliest hold has come due, so the sweep runs without a message.
      return sweep(std::nullopt) == Flow::Continue;
    }
    // Presses of an older epoch end before the new message is applied; otherwise a message stamped
    // with the new epoch would be dropped.
    check_epoch_now();
    // With a hold due, the message goes through the sweep, which can put the hold's action ahead
    // of it.
    if (hold_due()) return sweep(std::move(*got)) == Flow::Continue;
    apply_now(std::move(*got));
    // Running the message's actions takes time, so a hold or a shutdown request may have arrived
    // meanwhile.
    return sweep(std::nullopt) == Flow::Continue;
  }

  // The next message, waiting at most until the earliest pending hold.
  std::expected<ButtonLifecycleEvent, rt::RecvTimeoutError> receive() {
    if (auto deadline = table_.next_hold_deadline()) return queue_.blocking_recv_until(*deadline);
    if (auto message = queue_.blocking_recv()) return std::move(*message);
    return std::unexpected(rt::RecvTimeoutError::Closed);
  }

  // Fires due holds, but first drains the queue: a release already waiting there may carry a time
  // before the deadline, which makes the press a tap. Outcomes are collected and put in order
  // before any of them runs.
  Flow sweep(std::optional<ButtonLifecycleEvent> message) {
    if (auto request = control_.try_recv()) {
      end_now(CancelReason::Shutdown);
      acknowledge(std::move(*request));
      return Flow::Stop;
    }
    check_epoch_now();
    const std::vector<PressTicket> expired = table_.next_hold_deadline() ? table_.due_holds(Clock::now())
                                                                         : std::vector<PressTicket>{};
    if (expired.empty()) {
      if (message) apply_now(std::move(*message));
      return Flow::Continue;
    }

    Outcomes collected;
    // Bounds the draining, so a steady stream of messages can't put off the hold forever. A
    // message handed in counts against it.
    std::size_t budget = kQueueCapacity;
    if (message) {
      table_.apply(std::move(*message), collected);
      --budget;
    }
    for (;;) {
      if (auto request = control_.try_recv()) {
        // Holds not yet fired are canceled here, not run; outcomes collected earlier are still
        // carried out.
        table_.cancel_all(CancelReason::Shutdown, collected);
        carry_out_sweep(collected, expired);
        acknowledge(std::move(*request));
        return Flow::Stop;
      }
      // Checked before each drained message and once more before the holds fire, so an epoch
      // raised during the sweep cancels them.
      table_.check_epoch(shared_->epoch.load(), collected);
      if (budget == 0) break;
      auto got = queue_.try_recv();
      if (!got) {
        // An empty queue only ends the draining. A closed one ends the worker, and the pending
        // holds are canceled without firing.
        if (got.error() == rt::TryRecvError::Empty) break;
        table_.cancel_all(CancelReason::SourceEnded, collected);
        carry_out_sweep(collected, expired);
        return Flow::Stop;
      }
      --budget;
      table_.apply(std::move(*got), collected);
    }
    // `expired` was fixed before draining, so a hold that came due since then waits for the next
    // turn.
    table_.fire_holds(expired, Clock::now(), collected);
    carry_out_sweep(collected, expired);
    return Flow::Continue;
  }

  // The clock is read only while a hold is pending: most presses are taps.
  bool hold_due() const {
    const auto next = table_.next_hold_deadline();
    return next && *next <= Clock::now();
  }

  void check_epoch_now() {
    Outcomes out;
    table_.check_epoch(shared_->epoch.load(), out);
    carry_out(out);
  }
  void apply_now(ButtonLifecycleEvent message) {
    Outcomes out;
    table_.apply(std::move(message), out);
    carry_out(out);
  }
  void end_now(CancelReason reason) {
    Outcomes out;
    table_.cancel_all(reason, out);
    carry_out(out);
  }

  void carry_out_sweep(Outcomes& outcomes, const std::vector<PressTicket>& expired) {
    order_sweep_outcomes(outcomes, expired);
    carry_out(outcomes);
  }

  // Order matters, since each outcome takes effect before the next is looked at. A `Tap` runs its
  // action on the press itself, while a long press does nothing until a later `Run`.
  void carry_out(const Outcomes& outcomes) {
    for (const LifecycleOutcome& o : outcomes) {
      if (const auto* p = std::get_if<Pressed>(&o)) {
        if (const auto* tap = std::get_if<Tap>(&p->entry.pending)) run(tap->action, p->entry);
      } else if (const auto* r = std::get_if<Run>(&o)) {
        run(r->action, r->entry);
      } else {
        const auto& ended = std::get<Ended>(o);
        if (auto it = held_.find(ended.entry.ticket); it != held_.end()) {
          // Copied because the erase destroys the stored chord.
          KeyChord chord = it->second;
          held_.erase(it);
          effects_->update_held(chord, std::nullopt);
        }
        if (ended.reason) {
          QF_INFO(kRuntimeTarget, "button lifecycle canceled",
                  {{"button", ended.entry.ticket.control.button.label()}, {"reason", name(*ended.reason)}});
        }
      }
    }
  }

  // A held shortcut is pressed here and stays down until the `Ended` of the same ticket. Every
  // other action, and a `HoldShortcut` without a chord, goes to `execute`.
  void run(const Action& action, const LifecycleEntry& entry) {
    const KeyChord* chord = action.kind() == core::binding::ActionKind::HoldShortcut ? action.chord() : nullptr;
    if (!chord) {
      effects_->execute(action, entry.ticket.source.device_key(), entry.target);
      return;
    }
    // `update_held` is given no target, so the check has to happen here. Only `Rejected` stops the
    // shortcut.
    if (effects_->recheck(entry.target, action).kind == TargetVerdict::Kind::Rejected) return;
    // If this press already holds a chord, old and new go out in one call, and the map keeps just
    // the one to release later.
    if (auto it = held_.find(entry.ticket); it != held_.end()) {
      KeyChord previous = it->second;
      it->second = *chord;
      effects_->update_held(previous, *chord);
    } else {
      effects_->update_held(std::nullopt, *chord);
      held_.emplace(entry.ticket, *chord);
    }
  }

  void release_held() {
    auto held = std::move(held_);
    for (const auto& [ticket, chord] : held) effects_->update_held(chord, std::nullopt);
  }

  static void acknowledge(ShutdownRequest request) { request.ack.send(std::monostate{}); }

  rt::MpscReceiver<ButtonLifecycleEvent> queue_;
  rt::MpscReceiver<ShutdownRequest> control_;
  std::shared_ptr<detail::Shared> shared_;
  std::shared_ptr<LifecycleEffects> effects_;
  ButtonTimings timings_;
  // Must stay declared after `shared_`: members are initialized in declaration order, and the
  // constructor reads the epoch through it.
  LifecycleTable table_;
  // Keyed by ticket, not by button, so ending an older press can't release the chord of a newer
  // one.
  std::unordered_map<PressTicket, KeyChord, TicketHash> held_;
};

}  // namespace

// Events use a bounded queue, while the control channel is unbounded so that a shutdown request
// never waits for room. The threshold is stored before the thread or a producer exists to read it.
std::expected<ButtonLifecycleWorker, std::error_code> ButtonLifecycleWorker::start(
    std::shared_ptr<LifecycleEffects> effects, ButtonTimings timings) {
  auto [queue_tx, queue_rx] = rt::mpsc<ButtonLifecycleEvent>(kQueueCapacity);
  auto [control_tx, control_rx] = rt::unbounded_mpsc<ShutdownRequest>();
  auto shared = std::make_shared<detail::Shared>();
  shared->hold_threshold = timings.hold_threshold;
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // The thread owns everything it touches, so it may outlive a shutdown
  // that gave up on it.
  auto thread = rt::spawn_thread(
      "quillfen-buttons", [worker = std::make_shared<Worker>(std::move(queue_rx), std::move(control_rx), shared,
                                                             std::move(effects), timings),
                           panicked] {
        // An exception leaving a thread's function would terminate the process. It is reported
        // here, and the flag lets `shutdown` mention it.
        try {
          worker->run();
        } catch (...) {
          panicked->store(true);
          rt::report_thread_panic("quillfen-buttons", std::current_exception());
        }
      });
  if (!thread) return std::unexpected(thread.error());
  return ButtonLifecycleWorker(ButtonLifecycleProducer(std::move(queue_tx), std::move(shared)), std::move(control_tx),
                               std::move(*thread), std::move(panicked), timings);
}

ButtonLifecycleWorker::~ButtonLifecycleWorker() { shutdown(); }

void ButtonLifecycleWorker::shutdown() {
  if (!thread_.joinable()) return;
  // The handle moves into a local, which each path below joins or detaches.
  rt::Thread thread = std::move(thread_);
  producer_.shared_->enabled.store(false);
  auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
  // A failed send means the worker no longer receives, so the join needs no deadline.
  if (!control_ || !control_->send(ShutdownRequest{std::move(ack_tx)})) {
    thread.join();
    return;
  }
  // Must follow the request: a worker woken earlier could find no request and go back to sleep on
  // its queue.
  producer_.wake();
  auto ack = ack_rx.blocking_recv_until(Clock::now() + timings_.shutdown_deadline);
  if (!ack) {
    QF_WARN(kTarget, "button lifecycle worker did not shut down before the deadline");
    // The thread may be stuck in an action. It owns its state through shared pointers, so it can
    // run on after this object is gone.
    thread.detach();
    return;
  }
  // After the acknowledgment only the release of held chords remains. Joining first also makes the
  // flag's value final.
  thread.join();
  if (panicked_->load()) QF_WARN(kTarget, "button lifecycle worker panicked during shutdown");
}

}  // namespace quillfen::agent_core::runtime::button
