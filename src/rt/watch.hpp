// Watch<T>: the latest value plus change notification. Every send bumps the
// version; each receiver remembers the version it has seen. Closed for the
// receivers when the last sender goes.
#pragma once

#include "rt/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace quillfen::rt {

namespace detail {

template <class T>
struct WatchState final : WaitCore {
  template <class... A>
  explicit WatchState(A&&... a) : value(std::forward<A>(a)...) {}

  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitQueue waiters;  // receivers waiting for a change; they re-check themselves

  void wake_all() {
    while (std::shared_ptr<Waiter> w = waiters.pop_front()) grant(*w);
  }
  void revoke(Waiter&) noexcept override {}
};

}  // namespace detail

// A read view of the current value; holds the watch's lock, so keep it short
// and never send or wait while holding it.
template <class T>
class WatchRef {
 public:
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }
  const T& get() const noexcept { return *value_; }

 private:
  template <class U>
  friend class WatchSender;
  template <class U>
  friend class WatchReceiver;
  WatchRef(std::unique_lock<std::mutex> lock, const T& value) : lock_(std::move(lock)), value_(&value) {}

  std::unique_lock<std::mutex> lock_;
  const T* value_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  WatchSender(const WatchSender& o) : state_(o.state_) {
    detail::Locked lock(state_->mutex);
    ++state_->senders;
  }
  WatchSender(WatchSender&& o) noexcept : state_(std::move(o.state_)) {}
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~WatchSender() { release(); }

  // Publishes a value (always stored). False when no receiver is left.
  bool send(T value) {
    T old = send_replace(std::move(value));  // destroyed outside the lock
    (void)old;
    return receiver_count() != 0;
  }

  // Publishes a value and gives back the one it replaced.
  T send_replace(T value) {
    detail::Locked lock(state_->mutex);
    std::swap(state_->value, value);
    publish();
    return value;
  }

  // Lets `modify(T&)` change the value in place; publishes only when it
  // returns true. Gives what it returned.
  template <class F>
  bool send_if_modified(F&& modify) {
    detail::Locked lock(state_->mutex);
    if (!modify(state_->value)) return false;
    publish();
    return true;
  }

  template <class F>
  void send_modify(F&& modify) {
    detail::Locked lock(state_->mutex);
    modify(state_->value);
    publish();
  }

  WatchRef<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), state_->value);
  }

  std::uint64_t version() const {
    detail::Locked lock(state_->mutex);
    return state_->version;
  }

  std::size_t receiver_count() const {
    detail::Locked lock(state_->mutex);
    return state_->receivers;
  }
  bool is_closed() const { return receiver_count() == 0; }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const;

 private:
  template <class U, class... A>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(A&&... initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}

  void publish() {  // under the mutex
    ++state_->version;
    state_->wake_all();
  }
  void release() noexcept {
    if (!state_) return;
    auto s = std::move(state_);
    detail::Locked lock(s->mutex);
    if (--s->senders == 0) s->wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
 public:
  // A copy has seen what this receiver has seen.
  WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) {
    detail::Locked lock(state_->mutex);
    ++state_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(state_, o.state_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!state_) return;
    detail::Locked lock(state_->mutex);
    --state_->receivers;
  }

  // The current value; marks nothing seen.
  WatchRef<T> borrow() const {
    std::unique_lock lock(state_->mutex);
    return WatchRef<T>(std::move(lock), state_->value);
  }
  // The current value, marked seen.
  WatchRef<T> borrow_and_update() {
    std::unique_lock lock(state_->mutex);
    seen_ = state_->version;
    return WatchRef<T>(std::move(lock), state_->value);
  }

  // A version newer than the one seen exists.
  bool has_changed() const {
    detail::Locked lock(state_->mutex);
    return state_->version != seen_;
  }
  void mark_seen() {
    detail::Locked lock(state_->mutex);
    seen_ = state_->version;
  }
  // Makes the current value count as unseen.
  void mark_changed() {
    detail::Locked lock(state_->mutex);
    seen_ = state_->version - 1;
  }
  std::uint64_t version() const {
    detail::Locked lock(state_->mutex);
    return state_->version;
  }
  // Every sender is gone.
  bool is_closed() const {
    detail::Locked lock(state_->mutex);
    return state_->senders == 0;
  }

  // Waits for a version newer than the one seen and marks it seen: true.
  // False when every sender is gone and nothing unseen is left. Cancelling
  // it loses nothing.
  asio::awaitable<bool> changed() {
    for (;;) {
      {
        detail::Locked lock(state_->mutex);
        if (state_->version != seen_) {
          seen_ = state_->version;
          co_return true;
        }
        if (state_->senders == 0) co_return false;
      }
      co_await ready();
    }
  }

  // Completes when `changed()` would not wait; marks nothing seen.
  asio::awaitable<void> ready() { return detail::suspend(state_, 0, ready_attempt()); }

  // Wakes a select (`rt::Listen`) when `changed()` would not wait.
  template <class L>
  void listen(L& l) {
    l.attach(state_, 0, ready_attempt());
  }

 private:
  template <class U>
  friend class WatchSender;
  template <class U, class... A>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(A&&... initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  auto ready_attempt() {
    return [s = state_.get(), seen = seen_](std::shared_ptr<detail::Waiter> w) {
      if (s->version != seen || s->senders == 0) {
        detail::grant(*w);
      } else {
        s->waiters.push_back(std::move(w));
      }
    };
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  detail::Locked lock(state_->mutex);
  ++state_->receivers;
  return WatchReceiver<T>(state_, state_->version);
}

// The two ends' types, for declarations: `rt::Watch<bool>::Receiver`.
template <class T>
struct Watch {
  using Sender = WatchSender<T>;
  using Receiver = WatchReceiver<T>;
};

// A watch holding `T(initial...)`, which the receiver counts as seen.
template <class T, class... A>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(A&&... initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::forward<A>(initial)...);
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

}  // namespace quillfen::rt
