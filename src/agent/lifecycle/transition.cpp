#include "agent/lifecycle/transition.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent/process/status.hpp"
#include "agent/shutdown.hpp"
#include "log/log.hpp"
#include "rt/select.hpp"

namespace quillfen::agent::lifecycle::transition {

namespace watchers = agent_core::watchers;

asio::awaitable<bool> stop_watchers(watchers::WatcherHandles handles) {
  auto result = co_await watchers::drain_watchers(std::move(handles));
  co_return result.clean();
}

namespace {

// The open pairing session ends as a cancel would end it: the receiver is
// closed again when this returns. Unbounded; the shutdown bounds it.
asio::awaitable<void> end_pairing(agent_core::pairing::PairingHandles pairing) {
  agent_core::pairing::PairingRequests requests(std::move(pairing));
  co_await requests.end_open_session();
}

asio::awaitable<void> stop_watchers_then(watchers::WatcherHandles handles, rt::OneshotSender<bool> done) {
  const bool clean = co_await stop_watchers(std::move(handles));
  done.send(clean);
}

asio::awaitable<void> drain_for_replacement(watchers::WatcherHandles handles,
                                            agent_core::pairing::PairingHandles pairing,
                                            rt::OneshotSender<bool> done) {
  const bool clean = co_await stop_watchers(std::move(handles));
  // The new image would find the receiver still discovering or its lock
  // open. An unclean drain keeps this image, and the user's pairing with it.
  if (clean) co_await end_pairing(std::move(pairing));
  done.send(clean);
}

// The shutdown's step, as a task of its own; `done` goes once the receiver
// is closed again.
asio::awaitable<void> end_pairing_then(agent_core::pairing::PairingHandles pairing,
                                       rt::OneshotSender<std::monostate> done) {
  co_await end_pairing(std::move(pairing));
  done.send(std::monostate{});
}

}  // namespace

rt::OneshotReceiver<bool> spawn_drain(const asio::any_io_executor& executor, watchers::WatcherHandles handles,
                                      agent_core::pairing::PairingHandles pairing) {
  auto [tx, rx] = rt::oneshot<bool>();
  asio::co_spawn(executor, drain_for_replacement(std::move(handles), std::move(pairing), std::move(tx)),
                 asio::detached);
  return std::move(rx);
}

// The arms of the waits for the drain and for the end of pairing.
namespace end_arm {
enum : std::size_t { kEnded, kDeadline };
}  // namespace end_arm

asio::awaitable<void> shutdown_with_deadline(Transition& slot, std::optional<hook::linux::HookHandle>& hook,
                                             startup::StartupRecord& record, const char* reason,
                                             ShutdownTimings timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  const auto executor = co_await asio::this_coro::executor;
  auto taken = std::exchange(slot, Idle{});
  std::optional<rt::OneshotReceiver<bool>> drain;
  if (auto* running = std::get_if<Running>(&taken)) {
    auto [tx, rx] = rt::oneshot<bool>();
    asio::co_spawn(executor, stop_watchers_then(std::move(running->handles), std::move(tx)), asio::detached);
    drain.emplace(std::move(rx));
  } else if (auto* draining = std::get_if<Draining>(&taken)) {
    drain.emplace(std::move(draining->drain));
  }
  // The reply of an interrupted replacement goes unanswered.
  taken = Idle{};
  // An open discovery or pairing lock would outlive the agent on the
  // receiver, and a pair request already sent could still complete. Started
  // after the drain: its stop requests reach the watchers long before the
  // cancel writes are answered and the receiver access is released.
  auto [pairing_tx, pairing_rx] = rt::oneshot<std::monostate>();
  asio::co_spawn(executor, end_pairing_then(record.pairing, std::move(pairing_tx)), asio::detached);
  bool late = false;
  if (drain) {
    auto outcome = co_await rt::select_biased(rt::at<end_arm::kEnded>(rt::recv(*drain)),
                                              rt::at<end_arm::kDeadline>(rt::deadline(deadline)));
    late = outcome.index() == end_arm::kDeadline;
  }
  if (!late) {
    auto outcome = co_await rt::select_biased(rt::at<end_arm::kEnded>(rt::recv(pairing_rx)),
                                              rt::at<end_arm::kDeadline>(rt::deadline(deadline)));
    late = outcome.index() == end_arm::kDeadline;
  }
  if (late) {
    QF_WARN(kTarget, "watcher teardown exceeded the process-exit deadline",
            {{"timeout", process::duration_text(timings.deadline)}});
  }
  shutdown::release_and_exit(hook, record, reason);
}

}  // namespace quillfen::agent::lifecycle::transition
