// Runs each body a component would detach on a thread the test owns, and
// waits for them all when it goes, so no watcher thread is still running
// while the test binary exits. A thread that does not end within the bound
// aborts the binary with a message rather than hanging the run or leaving a
// thread behind on freed state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <asio/io_context.hpp>

#include "kit/waits.hpp"

namespace quillfen::kit {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() {
    if (join_all(kProcessWait)) return;
    std::fprintf(stderr, "a thread the test started never ended\n");
    std::abort();
  }

  // Starts `body` (given `args`); the spawner's shape for the watchers.
  template <class Body, class... Args>
  std::expected<void, std::error_code> start(Body body, Args... args) {
    auto& slot = threads_.emplace_back();
    slot.thread = std::thread([this, &slot, body = std::move(body), ... args = std::move(args)]() mutable {
      std::move(body)(std::move(args)...);
      std::lock_guard lock(mutex_);
      slot.ended = true;
      ended_.notify_all();
    });
    return {};
  }

  // A thread spawner in the shape the watchers take: each body gets a
  // single-threaded runtime of its own, as the agent's spawner gives it.
  auto runtime_spawner() {
    return [this](std::string_view, auto body) { return start(std::move(body), std::make_unique<asio::io_context>(1)); };
  }

  // True once every thread ended within `bound`; they are then joined.
  bool join_all(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    const bool all = ended_.wait_for(lock, bound, [&] {
      for (auto& t : threads_) {
        if (!t.ended) return false;
      }
      return true;
    });
    lock.unlock();
    if (!all) return false;
    for (auto& t : threads_) {
      if (t.thread.joinable()) t.thread.join();
    }
    return true;
  }

 private:
  struct Slot {
    std::thread thread;
    bool ended = false;
  };
  std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Slot> threads_;  // stable addresses for the running threads
};

}  // namespace quillfen::kit
