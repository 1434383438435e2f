// Oneshot<T>: one value from one sender to one receiver; closed when the
// sender goes without sending.
#pragma once

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace quillfen::rt {

namespace detail {

template <class T>
struct OneshotState final : WaitCore {
  std::optional<T> value;
  bool sender_done = false;  // sent or gone: nothing more will come
  bool receiver_gone = false;
  WaitQueue receiver;  // the receiver's pending recv, if any
  std::condition_variable blocking;

  void wake() {
    if (std::shared_ptr<Waiter> w = receiver.pop_front()) grant(*w);
    blocking.notify_all();
  }
  // The only waiter is the receiver, which re-checks the state itself.
  void revoke(Waiter&) noexcept override {}
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// The two ends' types, for declarations: `rt::Oneshot<int>::Sender`.
template <class T>
struct Oneshot {
  using Sender = OneshotSender<T>;
  using Receiver = OneshotReceiver<T>;
};

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Delivers the value; false (value dropped) when the receiver is gone or
  // this sender was already used. Safe from any thread.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    detail::Locked lock(state->mutex);
    state->sender_done = true;
    if (state->receiver_gone) {
      state->blocking.notify_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->wake();
    return true;
  }

  // The receiver is gone (or this sender was used).
  bool is_closed() const {
    if (!state_) return true;
    detail::Locked lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    detail::Locked lock(state->mutex);
    state->sender_done = true;
    state->wake();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value, or none when the sender went without sending (or the value
  // was already taken). Cancelling it leaves the value in place.
  asio::awaitable<std::optional<T>> recv() {
    if (!state_) co_return std::nullopt;
    for (;;) {
      {
        detail::Locked lock(state_->mutex);
        if (state_->value) co_return take();
        if (state_->sender_done) co_return std::nullopt;
      }
      co_await ready();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    if (!state_) return std::unexpected(TryRecvError::Closed);
    detail::Locked lock(state_->mutex);
    if (state_->value) return take();
    if (state_->sender_done) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // For plain threads: blocks until the value comes or the sender goes.
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->blocking.wait(lock, [&] { return state_->value.has_value() || state_->sender_done; });
    if (state_->value) return take();
    return std::nullopt;
  }

  // For plain threads: like `blocking_recv`, but gives up at `deadline`.
  template <class Clock, class Duration>
  std::expected<T, RecvTimeoutError> blocking_recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    if (!state_) return std::unexpected(RecvTimeoutError::Closed);
    std::unique_lock lock(state_->mutex);
    const bool woken =
        state_->blocking.wait_until(lock, deadline, [&] { return state_->value.has_value() || state_->sender_done; });
    if (state_->value) return take();
    if (!woken) return std::unexpected(RecvTimeoutError::Timeout);
    return std::unexpected(RecvTimeoutError::Closed);
  }

  // Completes when `try_recv` would not say Empty; takes nothing.
  asio::awaitable<void> ready() {
    if (!state_) co_return;
    co_await detail::suspend(state_, 0, ready_attempt());
  }

  // Wakes a select (`rt::Listen`) when `try_recv` would not say Empty. A
  // receiver already closed is ready at every poll and needs no wake.
  template <class L>
  void listen(L& l) {
    if (state_) l.attach(state_, 0, ready_attempt());
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  auto ready_attempt() {
    return [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (s->value || s->sender_done) {
        detail::grant(*w);
      } else {
        s->receiver.push_back(std::move(w));
      }
    };
  }

  T take() {  // under the mutex, with a value present
    T v = std::move(*state_->value);
    state_->value.reset();
    return v;
  }

  void close() noexcept {
    if (!state_) return;
    auto state = std::move(state_);
    std::optional<T> dropped;
    detail::Locked lock(state->mutex);
    state->receiver_gone = true;
    dropped = std::move(state->value);
    state->value.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace quillfen::rt
