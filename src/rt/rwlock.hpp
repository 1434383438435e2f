// AsyncRwLock: a fair, writer-preferring read-write lock for coroutines.
// Waiters are served in arrival order; a waiting writer holds back every
// reader that comes after it, and `try_shared` fails while a writer waits.
#pragma once

#include "rt/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace quillfen::rt {

class AsyncRwLock {
  struct State;

 public:
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard() = default;  // holds nothing
    BasicGuard(BasicGuard&& o) noexcept : state_(std::move(o.state_)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }

    void unlock() noexcept {
      if (!state_) return;
      auto s = std::move(state_);
      detail::Locked lock(s->mutex);
      s->release(Exclusive);
    }
    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };
  using SharedGuard = BasicGuard<false>;
  using ExclusiveGuard = BasicGuard<true>;

  AsyncRwLock() : state_(std::make_shared<State>()) {}
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  // Waiters still queued end with operation_aborted; guards stay valid.
  ~AsyncRwLock() {
    detail::Locked lock(state_->mutex);
    detail::abort_all(state_->queue);
  }

  asio::awaitable<SharedGuard> shared() {
    if (auto g = try_shared()) co_return std::move(*g);
    co_await wait(kShared);
    co_return SharedGuard(state_);
  }

  asio::awaitable<ExclusiveGuard> exclusive() {
    if (auto g = try_exclusive()) co_return std::move(*g);
    co_await wait(kExclusive);
    co_return ExclusiveGuard(state_);
  }

  // Fails while a writer holds the lock or anyone (a writer, or readers
  // queued behind one) waits.
  std::optional<SharedGuard> try_shared() {
    detail::Locked lock(state_->mutex);
    if (!state_->can_share()) return std::nullopt;
    ++state_->readers;
    return SharedGuard(state_);
  }

  std::optional<ExclusiveGuard> try_exclusive() {
    detail::Locked lock(state_->mutex);
    if (!state_->can_own()) return std::nullopt;
    state_->writer = true;
    return ExclusiveGuard(state_);
  }

  // Acquisitions queued now, shared or exclusive: a holder can see who waits
  // behind it.
  std::size_t waiting() const {
    detail::Locked lock(state_->mutex);
    std::size_t n = 0;
    for (const detail::Waiter* w = state_->queue.front(); w != nullptr; w = w->next) ++n;
    return n;
  }

 private:
  static constexpr std::uint32_t kShared = 0;
  static constexpr std::uint32_t kExclusive = 1;

  asio::awaitable<void> wait(std::uint32_t kind) {
    return detail::suspend(state_, kind, [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (w->tag == kShared ? s->can_share() : s->can_own()) {
        s->take(w->tag);
        detail::grant(*w);
      } else {
        s->queue.push_back(std::move(w));
      }
    });
  }

  struct State final : detail::WaitCore {
    std::size_t readers = 0;
    bool writer = false;
    detail::WaitQueue queue;

    bool can_share() const { return !writer && queue.empty(); }
    bool can_own() const { return !writer && readers == 0 && queue.empty(); }
    void take(std::uint32_t kind) {
      if (kind == kExclusive) {
        writer = true;
      } else {
        ++readers;
      }
    }

    // Admits waiters from the front for as long as they fit.
    void dispatch() {
      while (detail::Waiter* front = queue.front()) {
        if (front->tag == kExclusive ? (writer || readers != 0) : writer) return;
        take(front->tag);
        std::shared_ptr<detail::Waiter> w = queue.erase(front);
        detail::grant(*w);
      }
    }
    void release(bool exclusive) {
      if (exclusive) {
        writer = false;
      } else {
        --readers;
      }
      dispatch();
    }
    void revoke(detail::Waiter& w) noexcept override { release(w.tag == kExclusive); }
    // A writer that gives up may have been all that held readers back.
    void withdrawn(detail::Waiter&) noexcept override { dispatch(); }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillfen::rt
