// AsyncMutex: a FIFO mutex for coroutines. Unlocking hands the lock straight
// to the longest waiter, so nobody barges past the queue.
#pragma once

#include "rt/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace quillfen::rt {

class AsyncMutex {
  struct State;

 public:
  // Holds the lock until destroyed (or `unlock`ed).
  class Guard {
   public:
    Guard() = default;  // holds nothing
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept {
      if (!state_) return;
      auto s = std::move(state_);
      detail::Locked lock(s->mutex);
      s->release();
    }
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Waiters still queued end with operation_aborted; guards stay valid.
  ~AsyncMutex() {
    detail::Locked lock(state_->mutex);
    detail::abort_all(state_->queue);
  }

  // Waits in FIFO order. Cancelling a waiter gives up its place, or the lock
  // if it was just handed over.
  asio::awaitable<Guard> lock() {
    {
      detail::Locked lock(state_->mutex);
      if (!state_->locked && state_->queue.empty()) {
        state_->locked = true;
        co_return Guard(state_);
      }
    }
    co_await detail::suspend(state_, 0, [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (!s->locked && s->queue.empty()) {
        s->locked = true;
        detail::grant(*w);
      } else {
        s->queue.push_back(std::move(w));
      }
    });
    co_return Guard(state_);  // handed over to us
  }

  // Fails while the mutex is held or anyone waits for it.
  std::optional<Guard> try_lock() {
    detail::Locked lock(state_->mutex);
    if (state_->locked || !state_->queue.empty()) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
  }

 private:
  struct State final : detail::WaitCore {
    bool locked = false;
    detail::WaitQueue queue;

    void release() {
      if (std::shared_ptr<detail::Waiter> w = queue.pop_front()) {
        detail::grant(*w);  // stays locked: ownership passes on
      } else {
        locked = false;
      }
    }
    void revoke(detail::Waiter&) noexcept override { release(); }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillfen::rt
