// The stop handle an observing backend receives, with its four waits: a
// flag test, a blocking wait, a timed wait (the back-off between
// reconnection attempts) and an asynchronous wait; plus the readiness wait
// on a connection descriptor and the stop pipe together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/unique_fd.hpp"

namespace quillfen::hook::linux::foreground {

// Shared by the stopper and the `StopSignal` of one worker run.
class StopState {
 public:
  explicit StopState(std::chrono::milliseconds retry_wait = std::chrono::seconds(2)) : retry_wait_(retry_wait) {}

  // Sets the flag (once), wakes the blocking and timed waits, then every
  // registered waker. The stop pipe is the caller's to signal.
  void fire();
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  std::chrono::milliseconds retry_wait() const noexcept { return retry_wait_; }

 private:
  friend class StopSignal;
  const std::chrono::milliseconds retry_wait_;
  std::atomic<bool> stopped_{false};
  std::mutex wait_mutex_;
  std::condition_variable cv_;
  std::mutex wakers_mutex_;
  std::vector<std::function<void()>> wakers_;
};

class StopSignal {
 public:
  StopSignal(std::shared_ptr<StopState> state, core::UniqueFd stop_read)
      : state_(std::move(state)), stop_read_(std::move(stop_read)) {}

  bool is_stopped() const noexcept { return state_->stopped(); }
  void wait();
  // Until the stop fires or the retry wait (2 s) has passed; returns whether
  // the stop fired.
  bool wait_timeout();
  // True at once when stopped; else `waker` runs (once, on the stopping
  // thread) when the stop fires, and false is returned.
  bool wait_async(std::function<void()> waker);
  int stop_fd() const noexcept { return stop_read_.get(); }

 private:
  std::shared_ptr<StopState> state_;
  core::UniqueFd stop_read_;
};

enum class Readiness { Readable, StopRequested, NothingReady, PollFailed };

// Blocks until the connection or the stop pipe is ready; the stop wins when
// both are. The pipe is never read, so it stays ready once written.
Readiness wait_readable(int connection_fd, int stop_fd);

}  // namespace quillfen::hook::linux::foreground
