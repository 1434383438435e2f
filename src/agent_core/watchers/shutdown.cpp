#include "agent_core/watchers/shutdown.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "rt/join.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers {

asio::awaitable<StopOutcome> WatcherHandle::stop_gracefully(WatcherHandle handle, std::string_view watcher_name) {
  // Lost without an error when the watcher has ended or never started: its
  // stored completion decides.
  handle.stop.send(std::monostate{});
  std::optional<WatcherExit> exit = co_await handle.completion.recv();
  if (!exit) {
    QF_WARN(kShutdownTarget, "watcher ended without acknowledging its completion",
            {{"error", "channel closed"}, {"watcher", watcher_name}});
    co_return StopOutcome::Unacknowledged;
  }
  if (*exit == WatcherExit::EndedEarly) {
    QF_WARN(kShutdownTarget, "watcher ended before its graceful stop request", {{"watcher", watcher_name}});
    co_return StopOutcome::EndedBeforeRequest;
  }
  co_return StopOutcome::Acknowledged;
}

std::expected<void, std::error_code> spawn_with_runtime(std::string_view name, RuntimeBody body) {
  std::unique_ptr<asio::io_context> runtime;
  try {
    runtime = std::make_unique<asio::io_context>(1);
    // The reactor and its descriptors come with the first timer: make them
    // here, so a runtime that cannot be built is reported, not thrown later
    // inside the thread.
    asio::steady_timer first(*runtime);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  // Both are released unrun with the lambda when the thread cannot start.
  auto thread = rt::spawn_thread(std::string(name), [body = std::move(body), runtime = std::move(runtime)]() mutable {
    body(std::move(runtime));
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

void run_watcher_thread(std::unique_ptr<asio::io_context> runtime, WatcherMain watcher, StopReceiver stop,
                        CompletionSender completion, std::string_view thread_name) {
  std::optional<WatcherExit> exit;
  asio::io_context& ctx = *runtime;
  asio::co_spawn(
      ctx,
      [](WatcherMain w, StopReceiver s) -> asio::awaitable<WatcherExit> {
        co_return co_await w(std::move(s));
      }(std::move(watcher), std::move(stop)),
      [&](std::exception_ptr error, WatcherExit value) {
        if (error) {
          rt::report_thread_panic(thread_name, error);
        } else {
          exit = value;
        }
        ctx.stop();
      });
  try {
    ctx.run();
  } catch (...) {
    // A task of the watcher threw out of the runtime: a fatal failure.
    rt::report_thread_panic(thread_name, std::current_exception());
    exit.reset();
  }
  // Destroying the runtime ends every task the watcher left on it, so an
  // acknowledged watcher has nothing left running.
  runtime.reset();
  if (exit) {
    completion.send(*exit);
  }
}

namespace {

WatcherHandle start_one(std::string_view thread_name, WatcherMain main, const RuntimeSpawner& spawn) {
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto [done_tx, done_rx] = rt::oneshot<WatcherExit>();
  auto started = spawn(thread_name, [main = std::move(main), stop = std::move(stop_rx), done = std::move(done_tx),
                                     thread_name](std::unique_ptr<asio::io_context> runtime) mutable {
    run_watcher_thread(std::move(runtime), std::move(main), std::move(stop), std::move(done), thread_name);
  });
  if (started) return WatcherHandle{std::move(stop_tx), std::move(done_rx)};
  QF_WARN(kShutdownTarget, "could not start the watcher's worker thread",
          {{"error", started.error().message()}, {"watcher", thread_name}});
  auto [ended_tx, ended_rx] = rt::oneshot<WatcherExit>();
  ended_tx.send(WatcherExit::EndedEarly);
  // The stop sender stays: its receiver went with the body, so a later
  // request reaches nobody.
  return WatcherHandle{std::move(stop_tx), std::move(ended_rx)};
}

}  // namespace

void spawn_watcher_threads(WatcherSlot& slot, WatcherMains mains, const RuntimeSpawner& spawn) {
  WatcherHandle gesture = start_one(kGestureThread, std::move(mains.gesture), spawn);
  WatcherHandle host_switch = start_one(kHostSwitchThread, std::move(mains.host_switch), spawn);
  WatcherHandle keyboard = start_one(kKeyboardThread, std::move(mains.keyboard), spawn);
  // Releasing earlier handles drops their stop senders: a stop request to
  // any watcher of theirs still running.
  slot.reset();
  slot.emplace(WatcherHandles{std::move(gesture), std::move(host_switch), std::move(keyboard)});
}

asio::awaitable<DrainResult> drain_watchers(WatcherHandles handles) {
  std::vector<asio::awaitable<StopOutcome>> stops;
  stops.push_back(WatcherHandle::stop_gracefully(std::move(handles.gesture), "gesture"));
  stops.push_back(WatcherHandle::stop_gracefully(std::move(handles.host_switch), "host-switch"));
  stops.push_back(WatcherHandle::stop_gracefully(std::move(handles.keyboard), "keyboard"));
  auto outcomes = co_await rt::join_all<StopOutcome>(
      std::move(stops), [](std::size_t, std::exception_ptr) { return StopOutcome::Unacknowledged; });
  co_return DrainResult{outcomes[0], outcomes[1], outcomes[2]};
}

}  // namespace quillfen::agent_core::watchers
