/*
 * Runs pairing sessions one at a time in a coroutine loop on a detached thread, multiplexing
 * commands, session events and the session's result. For each start the loop spawns the session
 * under a guard coroutine on its own executor and keeps the channel ends in a `Running` value,
 * whose lifetime bounds that of the session. Ordinary events are relayed as they arrive, while the
 * first terminal one is held until the guard reports the result. A new session begins only after
 * that held event has gone out, so the events of two sessions do not interleave.
 */
#include "agent_core/watchers/pairing.hpp"

#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "log/log.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers::pairing {

namespace {

using device::pairing::PairingError;
using device::pairing::PairingEvent;
using device::pairing::SessionControl;

using Start = PairingCommand::Start;

// The arms of the guard's wait, and of the watcher's wait while a session runs.
namespace guard_arm {
// The numbers are positions in the wait's result: `woke.index()` is compared with them and
// `std::get` uses them, so each must match the arm tagged with it.
enum : std::size_t { kDropped, kDone };
}  // namespace guard_arm
namespace session_arm {
enum : std::size_t { kDone, kEvent, kCommand };
}  // namespace session_arm

// The running session, as the loop sees it.
struct Running {
  PairingSessionId id;
  rt::UnboundedSender<SessionControl> control;
  rt::MpscReceiver<PairingEvent> events;
  rt::OneshotReceiver<SessionResult> done;
  rt::OneshotSender<std::monostate> keep;  // dropping it drops the session
  bool events_open = true;
  // Stays here until `finish` sends it, so the agent does not hear of the end while the session is
  // still running.
  std::optional<PairingEvent> held;  // the first terminal event, not sent yet
};

// Runs the session until it ends or `keep` goes; then the session is
// dropped where it stands.
asio::awaitable<void> guarded(asio::awaitable<SessionResult> session, rt::OneshotReceiver<std::monostate> keep,
                              rt::OneshotSender<SessionResult> done) {
  // An awaitable can only be moved, so it sits behind a shared pointer, which keeps the callable
  // copyable. It is moved out when called, so the operation can run only once.
  auto run = rt::op([s = std::make_shared<asio::awaitable<SessionResult>>(std::move(session))]() mutable {
    return std::move(*s);
  });
  auto select = rt::select_biased(rt::at<guard_arm::kDropped>(rt::recv(keep)), rt::at<guard_arm::kDone>(run));
  auto woke = co_await std::move(select);
  if (woke.index() == guard_arm::kDone) {
    done.send(std::move(std::get<guard_arm::kDone>(woke)));
  } else {
    co_await run.cancel();  // the session has let go of the receiver when `done` goes
  }
}

asio::awaitable<Running> start_session(Start start, const SessionRunner& run) {
  auto [control_tx, control_rx] = rt::unbounded_mpsc<SessionControl>();
  auto [event_tx, event_rx] = rt::unbounded_mpsc<PairingEvent>();
  auto [done_tx, done_rx] = rt::oneshot<SessionResult>();
  auto [keep_tx, keep_rx] = rt::oneshot<std::monostate>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 guarded(run(std::move(start.receiver_uid), std::move(control_rx), std::move(event_tx)),
                         std::move(keep_rx), std::move(done_tx)),
                 [](std::exception_ptr e) {
                   // If the session throws, `guarded` unwinds and drops `done` unsent. The loop
                   // then sees an empty result and turns it into a failure, so the agent still
                   // gets a terminal event.
                   if (e) rt::report_thread_panic(kThreadName, e);
                 });
  co_return Running{start.session, std::move(control_tx), std::move(event_rx), std::move(done_rx), std::move(keep_tx),
                    true, std::nullopt};
}

// Sends an ordinary event at once but parks the first terminal one in `held`. An ordinary event
// that comes after the terminal one therefore still reaches the agent before it.
void forward_terminal_event(PairingSessionId session, PairingEvent event, rt::UnboundedSender<SessionEvent>& events,
                            std::optional<PairingEvent>& held) {
  if (!event.terminal()) {
    events.send(SessionEvent{std::move(event), session});
    return;
  }
  if (!held) {
    held = std::move(event);
    return;
  }
  QF_WARN(kTarget, "pairing session emitted more than one terminal event", {{"session", debug(session)}});
}

// The session finished with `result`: forwards what it still queued, then
// its terminal event (a failure when it sent none).
void finish(Running& s, SessionResult result, rt::UnboundedSender<SessionEvent>& events) {
  // The result can be picked up while events are still queued. With one ordinary and one terminal
  // event waiting, the drain sends the first, holds the second, and the code below sends that one
  // last.
  for (;;) {
    auto e = s.events.try_recv();
    if (!e) break;
    forward_terminal_event(s.id, std::move(*e), events, s.held);
  }
  if (result) {
    QF_DEBUG(kTarget, "pairing session ended");
  } else {
    QF_DEBUG(kTarget, "pairing session ended with error", {{"error", result.error().to_string()}});
  }
  std::optional<PairingEvent> terminal = std::move(s.held);
  if (!terminal) {
    QF_WARN(kTarget, "pairing session ended without a terminal event", {{"session_id", debug(s.id)}});
    // A session that failed reports its own error; one that returned success without a terminal
    // event is reported as failed too.
    PairingError error = result ? PairingError::hid("pairing session ended without a result") : result.error();
    terminal = PairingEvent{PairingEvent::Failed{std::move(error)}};
  }
  events.send(SessionEvent{std::move(*terminal), s.id});
}

}  // namespace

// For an id of 31 this gives `PairingSessionId(31)`, or `PairingSessionId(1f)` with `hex`, without
// a `0x` prefix.
std::string debug(PairingSessionId id, bool hex) {
  if (hex) return fmt::format("PairingSessionId({:x})", id.value);
  return fmt::format("PairingSessionId({})", id.value);
}

SessionRunner session_runner(device::pairing::SessionHandles handles) {
  return [handles = std::move(handles)](std::optional<std::string> uid, rt::MpscReceiver<SessionControl> control,
                                        rt::UnboundedSender<PairingEvent> events) {
    // `handles` is passed on without a move because the same runner is called again for later
    // sessions.
    return device::pairing::run_session(std::move(uid), handles, std::move(control), std::move(events));
  };
}

asio::awaitable<void> watch_pairing(rt::MpscReceiver<PairingCommand> commands,
                                    rt::UnboundedSender<SessionEvent> events, SessionRunner run) {
  std::optional<Start> queued;
  for (;;) {
    // Taking the queued start also empties the slot, so another start can be queued while this
    // session runs.
    std::optional<Start> next = std::exchange(queued, std::nullopt);
    while (!next) {
      auto command = co_await commands.recv();
      if (!command) co_return;
      if (auto* start = std::get_if<Start>(&command->value)) next = std::move(*start);
      // Pair and Cancel without a session: dropped.
    }

    Running s = co_await start_session(std::move(*next), run);
    rt::Selector selector;
    for (;;) {
      // The arms have no fixed priority, so the result may win over events that are already
      // waiting; `finish` makes up for that by draining the queue.
      auto woke = co_await selector.random(rt::at<session_arm::kDone>(rt::recv(s.done)),
                                             rt::at<session_arm::kEvent>(rt::when(s.events_open, rt::recv(s.events))),
                                             rt::at<session_arm::kCommand>(rt::recv(commands)));
      if (woke.index() == session_arm::kDone) {
        auto& result = std::get<session_arm::kDone>(woke);
        finish(s, result ? std::move(*result) : SessionResult(std::unexpected(PairingError::hid(
                                                    "pairing session ended without a result"))),
               events);
        break;
      }
      if (woke.index() == session_arm::kEvent) {
        auto& event = std::get<session_arm::kEvent>(woke);
        if (!event) {
          // A closed queue would complete its receive at once on every pass, so the arm is
          // switched off to keep the loop from spinning until the result comes.
          s.events_open = false;
        } else {
          forward_terminal_event(s.id, std::move(*event), events, s.held);
        }
        continue;
      }
      auto& command = std::get<session_arm::kCommand>(woke);
      if (!command) {
        // Dropped at once (with `s`), without waiting and without a
        // terminal event.
        co_return;
      }
      if (auto* start = std::get_if<Start>(&command->value)) {
        // The earliest waiting start wins. If session 1 runs and starts 2 and 3 arrive, 2 is kept,
        // 3 is only logged, and 2 begins once 1 has finished.
        if (!queued) {
          queued = std::move(*start);
        } else {
          QF_WARN(kTarget, "pairing start received while another start is queued",
                  {{"session", debug(start->session)}});
        }
      } else if (auto* pair = std::get_if<PairingCommand::Pair>(&command->value)) {
        // A command naming another id, such as one sent just before its session ended, is ignored
        // and does not reach the current session.
        if (pair->session == s.id) s.control.send(SessionControl{SessionControl::Pair{std::move(pair->device)}});
      } else {
        const auto& cancel = std::get<PairingCommand::Cancel>(command->value);
        if (cancel.session == s.id) s.control.send(SessionControl{SessionControl::Cancel{}});
      }
    }
  }
}

void spawn_pairing_watcher(SessionRunner run, rt::MpscReceiver<PairingCommand> commands,
                           rt::UnboundedSender<SessionEvent> events) {
  struct Parts {
    SessionRunner run;
    rt::MpscReceiver<PairingCommand> commands;
    rt::UnboundedSender<SessionEvent> events;
  };
  // Shared between this function and the thread's callable, so that the queues can still be
  // dropped here if the thread does not start.
  auto parts = std::make_shared<std::optional<Parts>>(Parts{std::move(run), std::move(commands), std::move(events)});
  auto thread = rt::spawn_runtime_thread(std::string(kThreadName), [parts]() {
    // Moved out and reset so that the coroutine alone holds the queue ends; they then close when
    // the loop returns.
    Parts p = std::move(**parts);
    parts->reset();
    return watch_pairing(std::move(p.commands), std::move(p.events), std::move(p.run));
  });
  if (!thread) {
    QF_WARN(kTarget, "could not start the pairing watcher", {{"error", thread.error().message()}});
    parts->reset();
    return;
  }
  thread->detach();
}

}  // namespace quillfen::agent_core::watchers::pairing
