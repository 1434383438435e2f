/*
 * Recorders, polls and the timer loop meet in one atomic state and a queue under a mutex.
 * Recorders look at the state before they touch the lock, a poll sets it to Active and empties the
 * queue, and ticks step it down through Expiring to Idle, where leftovers are cleared.
 */
#include "agent_core/event_monitor.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <stdexcept>
#include <utility>

namespace quillfen::agent_core::event_monitor {

namespace {

MonitorState decode(std::uint8_t value) {
  // The state starts as Idle and changes only through byte(), so a larger value means a broken
  // invariant. Thrown inside the noexcept try_record, it would end the process.
  if (value > static_cast<std::uint8_t>(MonitorState::Expiring)) {
    throw std::logic_error(
        "internal error: entered unreachable code: EventMonitor stores only MonitorState discriminants");
  }
  return static_cast<MonitorState>(value);
}

constexpr std::uint8_t byte(MonitorState s) { return static_cast<std::uint8_t>(s); }

}  // namespace

MonitorState EventMonitor::state() const { return decode(state_.load()); }

void EventMonitor::record(ipc::MonitorEvent event) {
  if (state() == MonitorState::Idle) return;
  std::lock_guard lock(mutex_);
  // With 256 entries held, the 257th pushes out the first.
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

bool EventMonitor::try_record(ipc::MonitorEvent event) noexcept {
  if (state() == MonitorState::Idle) return false;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock) return false;
  // Growing the deque can throw, which must not leave a noexcept function; the entry then counts
  // as lost.
  try {
    if (events_.size() >= kCapacity) events_.pop_front();
    events_.push_back(std::move(event));
  } catch (...) {
    return false;
  }
  return true;
}

std::vector<ipc::MonitorEvent> EventMonitor::poll() {
  // Only a poll that finds Idle wakes the task; one that finds Expiring just renews the recording.
  if (state_.exchange(byte(MonitorState::Active)) == byte(MonitorState::Idle)) polled_.notify_one();
  std::lock_guard lock(mutex_);
  std::vector<ipc::MonitorEvent> out(std::make_move_iterator(events_.begin()),
                                     std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

bool EventMonitor::advance() {
  std::uint8_t seen = state_.load();
  for (;;) {
    switch (decode(seen)) {
      case MonitorState::Idle:
        return false;
      case MonitorState::Active:
        // A failed swap reloads `seen` and loops, so a poll landing in between is judged by its
        // new state and not overwritten.
        if (state_.compare_exchange_weak(seen, byte(MonitorState::Expiring))) return false;
        break;  // `seen` holds the new value
      case MonitorState::Expiring:
        if (state_.compare_exchange_weak(seen, byte(MonitorState::Idle))) return true;
        break;
    }
  }
}

void EventMonitor::discard_if_idle() {
  std::lock_guard lock(mutex_);
  // A poll that landed since the swap keeps its entries.
  if (state() == MonitorState::Idle) events_.clear();
}

void EventMonitor::tick() {
  if (advance()) discard_if_idle();
}

asio::awaitable<void> EventMonitor::woken() { return polled_.notified(); }

asio::awaitable<void> run(std::shared_ptr<EventMonitor> monitor, EventMonitorTimings timings) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // No client, no timer: the next poll wakes the task.
    if (monitor->state() == MonitorState::Idle) co_await monitor->woken();
    auto next = std::chrono::steady_clock::now() + timings.period;
    // A notification left from an earlier poll can end the wait while the state is Idle; this loop
    // is then skipped and the task waits again.
    while (monitor->state() != MonitorState::Idle) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      monitor->tick();
      // Counted from the previous deadline, so late wake-ups do not add up. Woken at 0 ms, it
      // ticks to Expiring at 3000 and Idle at 6000; a further poll at 4000 moves Idle to 9000.
      next += timings.period;
    }
  }
}

}  // namespace quillfen::agent_core::event_monitor
