// Watcher supervision: what a drain reads from watchers that honour the stop,
// ended early, never started or died without acknowledging; and what a
// replaced or released set of handles does to the watchers still running.
#include "agent_core/watchers/shutdown.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers {
namespace {

// Yields an empty string when the field is absent or holds another type, so a malformed event
// fails the caller's comparison instead of throwing.
std::string text(const log::Event& e, std::string_view name) {
  const log::Value* v = e.field(name);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return {};
  return std::get<std::string>(*v);
}

// Events with this message whose `watcher` field is `watcher`.
std::vector<log::Event> for_watcher(const log::ScopedCapture& capture, std::string_view message,
                                    std::string_view watcher) {
  std::vector<log::Event> out;
  for (auto& e : capture.find(message, kShutdownTarget)) {
    if (text(e, "watcher") == watcher) out.push_back(e);
  }
  return out;
}

// What each scripted watcher does. FailStart is acted on by spawner, not by the coroutine from
// make_main, which would treat it like Honour if it ever ran.
enum class Behaviour { Honour, EndEarly, Throw, FailStart };

// Shared by the watcher threads of one test, hence the mutex. A name is recorded only from inside
// a running watcher, so the set shows which threads really started.
struct Recorder {
  std::mutex mutex;
  std::set<std::string> thread_names;
  void saw(std::string_view name) {
    std::lock_guard lock(mutex);
    thread_names.emplace(name);
  }
};

// Builds the coroutine for one behaviour. The lambda's captures live in the closure, not in the
// coroutine frame, so the returned WatcherMain has to outlive the coroutine it starts. The promise
// may be left out; only EndEarly fulfils it.
WatcherMain make_main(Behaviour b, std::shared_ptr<Recorder> rec, std::shared_ptr<std::promise<void>> ended = {}) {
  return [b, rec, ended](StopReceiver stop) -> asio::awaitable<WatcherExit> {
    rec->saw(rt::this_thread_name());
    // Thrown before any exit value exists, so the drain has nothing to read from this watcher and
    // reports it as Unacknowledged.
    if (b == Behaviour::Throw) throw std::runtime_error("watcher broke");
    if (b == Behaviour::EndEarly) {
      if (ended) ended->set_value();
      co_return WatcherExit::EndedEarly;
    }
    // The result is ignored on purpose: a stop request and a lost stop sender both end the wait
    // and give the same exit.
    co_await stop.recv();
    co_return WatcherExit::StoppedOnRequest;
  };
}

// Refuses to start the threads whose watcher is meant to fail its start.
RuntimeSpawner spawner(std::array<Behaviour, 3> behaviours) {
  // Behaviours are matched by position to gesture, host-switch and keyboard. With {Honour, Honour,
  // FailStart} only kKeyboardThread is refused; its body is never run, so its name never reaches
  // the Recorder.
  return [behaviours](std::string_view name, RuntimeBody body) -> std::expected<void, std::error_code> {
    const std::array<std::string_view, 3> names{kGestureThread, kHostSwitchThread, kKeyboardThread};
    for (std::size_t i = 0; i < 3; ++i) {
      if (names[i] == name && behaviours[i] == Behaviour::FailStart) {
        return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    return spawn_with_runtime(name, std::move(body));
  };
}

// Index i means the same watcher in both arrays. The name becomes the test's suffix, so it may
// hold only letters, digits and underscores.
struct DrainCase {
  const char* name;
  std::array<Behaviour, 3> behaviours;  // gesture, host-switch, keyboard
  std::array<StopOutcome, 3> outcomes;
};

class DrainTest : public ::testing::TestWithParam<DrainCase> {};

TEST_P(DrainTest, EachWatcherYieldsItsOutcomeAndOnlyAllAcknowledgedIsClean) {
  const DrainCase& c = GetParam();
  log::ScopedCapture capture;
  auto rec = std::make_shared<Recorder>();
  std::array<std::shared_ptr<std::promise<void>>, 3> ended;
  // One promise per watcher, because a promise can be fulfilled only once.
  for (auto& e : ended) e = std::make_shared<std::promise<void>>();
  WatcherSlot slot;
  spawn_watcher_threads(slot,
                        WatcherMains{make_main(c.behaviours[0], rec, ended[0]), make_main(c.behaviours[1], rec, ended[1]),
                                     make_main(c.behaviours[2], rec, ended[2])},
                        spawner(c.behaviours));
  // Has to hold even for none_started, where every thread was refused, since the slot is
  // dereferenced for the drain below.
  ASSERT_TRUE(slot.has_value());
  // A watcher that ended early did so before the drain began.
  for (std::size_t i = 0; i < 3; ++i) {
    // Waits for EndEarly only: the other behaviours never fulfil their promise, and this array
    // keeps it alive, so waiting on them would block for ever.
    if (c.behaviours[i] == Behaviour::EndEarly) ended[i]->get_future().wait();
  }

  asio::io_context io;
  DrainResult r = kit::run_awaitable(io, drain_watchers(std::move(*slot)));
  const std::array<StopOutcome, 3> got{r.gesture, r.host_switch, r.keyboard};
  EXPECT_EQ(got, c.outcomes);
  // Derived from the expected table rather than from the result, so clean() is checked
  // independently. Only all_running makes it true; one Unacknowledged or EndedBeforeRequest is
  // enough to make it false.
  const bool all_ack = c.outcomes == std::array<StopOutcome, 3>{StopOutcome::Acknowledged, StopOutcome::Acknowledged,
                                                                  StopOutcome::Acknowledged};
  EXPECT_EQ(r.clean(), all_ack);

  const std::array<std::string_view, 3> names{"gesture", "host-switch", "keyboard"};
  const std::array<std::string_view, 3> threads{kGestureThread, kHostSwitchThread, kKeyboardThread};
  std::set<std::string> expected_threads;
  for (std::size_t i = 0; i < 3; ++i) {
    const Behaviour b = c.behaviours[i];
    // Throw and EndEarly still count here, because make_main records the thread name before it
    // acts on the behaviour.
    if (b != Behaviour::FailStart) expected_threads.emplace(threads[i]);
    // The start failure names the thread, the stop names the watcher.
    EXPECT_EQ(for_watcher(capture, "could not start the watcher's worker thread", threads[i]).size(),
              b == Behaviour::FailStart ? 1u : 0u)
        << names[i];
    // A watcher that never started is drained like one that returned early. In never_started the
    // keyboard therefore logs both the start failure and the early end.
    const bool ends_early = b == Behaviour::EndEarly || b == Behaviour::FailStart;
    EXPECT_EQ(for_watcher(capture, "watcher ended before its graceful stop request", names[i]).size(),
              ends_early ? 1u : 0u)
        << names[i];
    auto unacked = for_watcher(capture, "watcher ended without acknowledging its completion", names[i]);
    EXPECT_EQ(unacked.size(), b == Behaviour::Throw ? 1u : 0u) << names[i];
    for (const auto& e : unacked) EXPECT_EQ(text(e, "error"), "channel closed");
  }
  std::lock_guard lock(rec->mutex);
  EXPECT_EQ(rec->thread_names, expected_threads);
}

using B = Behaviour;
using O = StopOutcome;
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DrainTest,
    ::testing::Values(
        DrainCase{"all_running", {B::Honour, B::Honour, B::Honour}, {O::Acknowledged, O::Acknowledged, O::Acknowledged}},
        DrainCase{"ended_early", {B::Honour, B::EndEarly, B::Honour},
                  {O::Acknowledged, O::EndedBeforeRequest, O::Acknowledged}},
        DrainCase{"never_started", {B::Honour, B::Honour, B::FailStart},
                  {O::Acknowledged, O::Acknowledged, O::EndedBeforeRequest}},
        DrainCase{"died_unsent", {B::Throw, B::Honour, B::Honour},
                  {O::Unacknowledged, O::Acknowledged, O::Acknowledged}},
        DrainCase{"none_started", {B::FailStart, B::FailStart, B::FailStart},
                  {O::EndedBeforeRequest, O::EndedBeforeRequest, O::EndedBeforeRequest}}),
    [](const ::testing::TestParamInfo<DrainCase>& p) { return std::string(p.param.name); });

// A watcher that leaves a task running (holding `guard`) still gets it ended
// before it acknowledges: nothing of an acknowledged watcher runs on.
TEST(WatcherThread, AcknowledgesOnlyAfterItsLeftoverTasksAreGone) {
  // Ownership moves from here into the watcher and then into its leftover task, leaving only the
  // weak pointer to tell whether that task still exists.
  auto guard = std::make_shared<int>(0);
  std::weak_ptr<int> watch = guard;
  WatcherSlot slot;
  auto main = [guard = std::move(guard)](StopReceiver stop) mutable -> asio::awaitable<WatcherExit> {
    auto exec = co_await asio::this_coro::executor;
    // The guard is passed as a parameter, which is kept in the coroutine frame; a capture would
    // die with the temporary lambda while the task is still suspended.
    asio::co_spawn(
        exec,
        [](std::shared_ptr<int> held) -> asio::awaitable<void> {
          (void)held;
          // A timer that never expires, so the task cannot finish by itself and release the guard.
          asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
          co_await never.async_wait(asio::use_awaitable);
        }(std::move(guard)),
        asio::detached);
    co_await stop.recv();
    co_return WatcherExit::StoppedOnRequest;
  };
  auto rec = std::make_shared<Recorder>();
  spawn_watcher_threads(slot, WatcherMains{std::move(main), make_main(B::Honour, rec), make_main(B::Honour, rec)});
  asio::io_context io;
  DrainResult r = kit::run_awaitable(io, drain_watchers(std::move(*slot)));
  EXPECT_TRUE(r.clean());
  // Checked without waiting: the guard must already be gone when the drain returns.
  EXPECT_TRUE(watch.expired());
}

// Spawning again releases the earlier handles; their watchers take the lost
// stop sender as a stop request, and their late acknowledgement is dropped.
TEST(WatcherThread, ReleasedHandlesStopTheirWatchers) {
  struct Stopped {
    std::array<std::promise<bool>, 3> by_request;  // false: the stop sender went
  };
  auto first = std::make_shared<Stopped>();
  auto watching = [first](std::size_t i) -> WatcherMain {
    return [first, i](StopReceiver stop) -> asio::awaitable<WatcherExit> {
      // An empty result means the stop sender was dropped; a value means a stop was requested.
      const bool requested = (co_await stop.recv()).has_value();
      first->by_request[i].set_value(requested);
      co_return WatcherExit::StoppedOnRequest;
    };
  };
  WatcherSlot slot;
  spawn_watcher_threads(slot, WatcherMains{watching(0), watching(1), watching(2)});
  auto rec = std::make_shared<Recorder>();
  spawn_watcher_threads(slot, WatcherMains{make_main(B::Honour, rec), make_main(B::Honour, rec),
                                           make_main(B::Honour, rec)});
  // Each get blocks until that earlier watcher has seen its sender go, so a watcher left running
  // would hang the test here.
  for (auto& p : first->by_request) EXPECT_FALSE(p.get_future().get());
  asio::io_context io;
  // The slot now holds only the second set, so the replaced watchers have no part in this result.
  EXPECT_TRUE(kit::run_awaitable(io, drain_watchers(std::move(*slot))).clean());
}

}  // namespace
}  // namespace quillfen::agent_core::watchers
