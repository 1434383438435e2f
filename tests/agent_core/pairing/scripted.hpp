/*
 * Lets a test play the part of the pairing session. The coroutine from Script::runner() stores its
 * queues in a shared ScriptedSession and then waits on a oneshot, while the test finds that
 * session in Script::sessions, in start order, to emit events, read controls and end it. Nothing
 * here is locked, so the runner and the test have to share a thread, with run_until() driving the
 * context between steps.
 */
#pragma once
// Scripted pairing sessions at the watcher's seam: each started session is
// recorded with its control queue and event sender, and ends when the test
// finishes it.

#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_core/watchers/pairing.hpp"
#include "kit/run_awaitable.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent_core::pairing::testing {

namespace wp = watchers::pairing;
using device::pairing::PairingError;
using device::pairing::PairingEvent;
using device::pairing::SessionControl;

struct ScriptedSession {
  std::optional<std::string> receiver_uid;
  rt::MpscReceiver<SessionControl> control;
  rt::UnboundedSender<PairingEvent> events;
  std::optional<rt::OneshotSender<wp::SessionResult>> finish;

  void emit(PairingEvent e) { events.send(std::move(e)); }
  // The sender is taken out before use, so a second call does nothing. Without an argument the
  // session ends in success.
  void end(wp::SessionResult r = {}) {
    if (finish) std::exchange(finish, std::nullopt)->send(std::move(r));
  }
  // Controls that reached the session so far.
  std::vector<SessionControl> controls() {
    // Takes what is queued without waiting and removes it, so a later call returns only newer
    // controls.
    std::vector<SessionControl> out;
    while (auto c = control.try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

struct Script {
  std::vector<std::shared_ptr<ScriptedSession>> sessions;

  wp::SessionRunner runner() {
    // Captures this, so the Script must outlive every runner it made.
    return [this](std::optional<std::string> uid, rt::MpscReceiver<SessionControl> control,
                  rt::UnboundedSender<PairingEvent> events) -> asio::awaitable<wp::SessionResult> {
      auto [tx, rx] = rt::oneshot<wp::SessionResult>();
      auto s = std::make_shared<ScriptedSession>(
          ScriptedSession{std::move(uid), std::move(control), std::move(events), std::move(tx)});
      sessions.push_back(s);
      auto r = co_await rx.recv();
      // If the sender went away without a result, the session counts as a success.
      co_return r ? std::move(*r) : wp::SessionResult{};
    };
  }
};

inline PairingEvent started() { return PairingEvent{PairingEvent::Started{}}; }
inline PairingEvent paired(std::uint8_t slot) { return PairingEvent{PairingEvent::Paired{slot}}; }
inline PairingEvent failed(PairingError e) { return PairingEvent{PairingEvent::Failed{std::move(e)}}; }

// Runs the context until `done` holds (bounded).
template <class F>
bool run_until(asio::io_context& ctx, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A context that ran out of work stays stopped, and would run nothing more without this.
  ctx.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Waits at most 20 ms for a handler, so the condition and the deadline are checked again even
    // when nothing happens.
    ctx.run_one_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quillfen::agent_core::pairing::testing
