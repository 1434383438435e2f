/*
 * Drains the watchers and bounds how long process exit waits for that. shutdown_with_deadline
 * reduces the current transition to at most one drain receiver: it starts a drain for running
 * watchers, adopts one already under way, and otherwise has nothing to wait for. It then releases
 * and exits, whether or not the drain finished.
 */
#include "agent/transition.hpp"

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

rt::OneshotReceiver<bool> spawn_drain(const asio::any_io_executor& executor, watchers::WatcherHandles handles) {
  auto [tx, rx] = rt::oneshot<bool>();
  // Handles and sender are passed as parameters, so they live in the coroutine frame and outlast
  // this function.
  asio::co_spawn(
      executor,
      [](watchers::WatcherHandles h, rt::OneshotSender<bool> done) -> asio::awaitable<void> {
        const bool clean = co_await stop_watchers(std::move(h));
        done.send(clean);
      }(std::move(handles), std::move(tx)),
      asio::detached);
  return std::move(rx);
}

asio::awaitable<void> shutdown_with_deadline(Transition& slot, std::optional<hook::linux::HookHandle>& hook,
                                             startup::StartupRecord& record, const char* reason,
                                             ShutdownTimings timings) {
  // Leaves the slot Idle, so later readers do not find handles that were moved away.
  auto taken = std::exchange(slot, Idle{});
  std::optional<rt::OneshotReceiver<bool>> drain;
  if (auto* running = std::get_if<Running>(&taken)) {
    drain.emplace(spawn_drain(co_await asio::this_coro::executor, std::move(running->handles)));
  } else if (auto* draining = std::get_if<Draining>(&taken)) {
    drain.emplace(std::move(draining->drain));
  }
  // The reply of an interrupted replacement goes unanswered.
  taken = Idle{};
  if (drain) {
    const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
    // Index 1 is the deadline. It only adds a warning, and the drain's clean flag is not looked
    // at.
    auto outcome = co_await rt::select_biased(rt::recv(*drain), rt::deadline(deadline));
    if (outcome.index() == 1) {
      QF_WARN(kTarget, "watcher teardown exceeded the process-exit deadline",
              {{"timeout", process::duration_text(timings.deadline)}});
    }
  }
  shutdown::release_and_exit(hook, record, reason);
}

}  // namespace quillfen::agent::lifecycle::transition
