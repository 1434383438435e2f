/*
 * Carries one stop request to a worker in whichever way it sleeps. `fire` sets the flag first,
 * then notifies the condition variable and runs the registered wakers. A worker blocked in
 * `wait_readable` is reached only through the stop pipe, which the caller must write to as well.
 */
#include "hook/linux/foreground/stop.hpp"

#include <poll.h>

#include <cerrno>

#include "core/io_error.hpp"
#include "hook/linux/targets.hpp"
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hook::linux::foreground {

void StopState::fire() {
  if (!stopped_.exchange(true, std::memory_order_acq_rel)) {
    {
      // Taking and dropping the mutex closes the gap between a waiter's test of the flag and its
      // sleep; without it the notification could fall into that gap and be lost.
      std::lock_guard lock(wait_mutex_);
    }
    cv_.notify_all();
  }
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(wakers_mutex_);
    wakers.swap(wakers_);
  }
  // Run with the lock released, so a waker may itself call `wait_async`.
  for (auto& w : wakers) w();
}

void StopSignal::wait() {
  std::unique_lock lock(state_->wait_mutex_);
  state_->cv_.wait(lock, [&] { return state_->stopped(); });
}

bool StopSignal::wait_timeout() {
  if (state_->stopped()) return true;
  std::unique_lock lock(state_->wait_mutex_);
  state_->cv_.wait_for(lock, state_->retry_wait_, [&] { return state_->stopped(); });
  return state_->stopped();
}

bool StopSignal::wait_async(std::function<void()> waker) {
  std::lock_guard lock(state_->wakers_mutex_);
  // Checked under the lock `fire` takes after setting the flag, so a waker
  // registered here is either run by `fire` or not needed.
  if (state_->stopped()) return true;
  state_->wakers_.push_back(std::move(waker));
  return false;
}

Readiness wait_readable(int connection_fd, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{stop_fd, POLLIN | POLLERR | POLLHUP, 0}, {connection_fd, POLLIN | POLLERR | POLLHUP, 0}};
    int n = ::poll(fds, 2, -1);
    if (n > 0) {
      if (fds[0].revents != 0) return Readiness::StopRequested;
      if (fds[1].revents != 0) return Readiness::Readable;
      continue;
    }
    if (n == 0) return Readiness::NothingReady;
    if (errno == EINTR) continue;
    QF_DEBUG(kStopTarget, fmt::format("frontmost: native event poll failed: {}", core::IoError::from_errno(errno).to_string()));
    return Readiness::PollFailed;
  }
}

}  // namespace quillfen::hook::linux::foreground
