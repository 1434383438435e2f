// Mpsc<T>: many senders, one receiver, FIFO. Bounded channels hold at most
// `capacity` values (`try_send` tells Full from Closed; `send` waits for
// room, in arrival order); unbounded ones never refuse a live receiver. The
// receiver sees the channel closed once the last sender is gone and every
// value has been taken.
#pragma once

#include "rt/detail/wait.hpp"
#include "rt/error.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillfen::rt {

namespace detail {

template <class T>
struct MpscState final : WaitCore {
  static constexpr std::uint32_t kRecv = 0;
  static constexpr std::uint32_t kSend = 1;
  static constexpr std::uint32_t kClosed = 2;

  explicit MpscState(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::deque<T> items;
  std::size_t reserved = 0;  // room handed to waiting senders not yet resumed
  std::size_t senders = 1;
  bool receiver_open = true;  // false once the receiver closed or went
  WaitQueue receiver;         // the receiver's pending wait, if any
  WaitQueue send_waiters;     // senders waiting for room, FIFO
  WaitQueue close_waiters;    // senders waiting for the receiver to go
  std::condition_variable blocking;

  bool has_room() const { return items.size() + reserved < capacity; }

  void wake_receiver() {
    wake_waiting_receiver();
    blocking.notify_all();
  }
  // Wakes a receiver waiting in a coroutine or a select; a blocked thread
  // is left to the caller, to notify after the unlock.
  void wake_waiting_receiver() {
    if (std::shared_ptr<Waiter> w = receiver.pop_front()) grant(*w);
  }
  // Hands free room to waiting senders, oldest first.
  void admit_senders() {
    while (!send_waiters.empty() && (has_room() || !receiver_open)) {
      std::shared_ptr<Waiter> w = send_waiters.pop_front();
      ++reserved;
      grant(*w);
    }
  }
  // The receiver closed or went: every sender waiting on that learns it.
  void receiver_gone() {
    receiver_open = false;
    admit_senders();
    while (std::shared_ptr<Waiter> w = close_waiters.pop_front()) grant(*w);
  }
  void revoke(Waiter& w) noexcept override {
    if (w.tag == kSend) {
      --reserved;
      admit_senders();
    }
  }
};

}  // namespace detail

template <class T>
class MpscReceiver;
template <class T>
class MpscSender;
template <class T>
class UnboundedSender;
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc(std::size_t capacity);
template <class T>
std::pair<UnboundedSender<T>, MpscReceiver<T>> unbounded_mpsc();

// The ends' types, for declarations: `rt::Mpsc<Event>::Receiver`.
template <class T>
struct Mpsc {
  using Sender = MpscSender<T>;
  using UnboundedSender = rt::UnboundedSender<T>;
  using Receiver = MpscReceiver<T>;
};

namespace detail {

// What both sender kinds share: the sender count and the closed check.
template <class T>
class SenderBase {
 public:
  SenderBase(const SenderBase& o) : state_(o.state_) {
    detail::Locked lock(state_->mutex);
    ++state_->senders;
  }
  SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (!state_) return;
    auto s = std::move(state_);
    detail::Locked lock(s->mutex);
    if (--s->senders == 0) s->wake_receiver();
  }

  // The receiver is gone or closed: every send fails.
  bool is_closed() const {
    detail::Locked lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Completes once the receiver is gone or closed, so a sender that only
  // waits for other work can still end with its receiver.
  asio::awaitable<void> closed() const { return detail::suspend(state_, MpscState<T>::kClosed, closed_attempt()); }

  // Wakes a select (`rt::Listen`) once the receiver is gone or closed.
  template <class L>
  void listen_closed(L& l) const {
    l.attach(state_, MpscState<T>::kClosed, closed_attempt());
  }

 protected:
  explicit SenderBase(std::shared_ptr<MpscState<T>> s) : state_(std::move(s)) {}

  auto closed_attempt() const {
    return [s = state_.get()](std::shared_ptr<Waiter> w) {
      if (!s->receiver_open) {
        grant(*w);
      } else {
        s->close_waiters.push_back(std::move(w));
      }
    };
  }

  // Under the mutex, with room and a live receiver. A thread blocked in a
  // receive is notified by the caller once the mutex is released
  // (`notify_blocked`): woken under it, it would only wait for the lock.
  void push(T value) {
    state_->items.push_back(std::move(value));
    state_->wake_waiting_receiver();
  }
  // After the unlock; costs nothing when no thread is blocked.
  void notify_blocked() const { state_->blocking.notify_all(); }

  std::shared_ptr<MpscState<T>> state_;
};

}  // namespace detail

template <class T>
class MpscSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;
  using State = detail::MpscState<T>;

 public:
  // Queues the value if there is room now. Never waits; safe from any thread.
  std::expected<void, TrySendError> try_send(T value) {
    {
      detail::Locked lock(this->state_->mutex);
      if (!this->state_->receiver_open) return std::unexpected(TrySendError::Closed);
      if (!this->state_->has_room() || !this->state_->send_waiters.empty()) return std::unexpected(TrySendError::Full);
      this->push(std::move(value));
    }
    this->notify_blocked();
    return {};
  }

  // Waits for room (behind earlier waiting senders) and queues the value;
  // false when the receiver is gone. Cancelling it gives up its turn, and
  // any room already handed to it goes to the next sender.
  asio::awaitable<bool> send(T value) {
    {
      bool sent = false;
      {
        detail::Locked lock(this->state_->mutex);
        if (!this->state_->receiver_open) co_return false;
        if (this->state_->has_room() && this->state_->send_waiters.empty()) {
          this->push(std::move(value));
          sent = true;
        }
      }
      if (sent) {
        this->notify_blocked();
        co_return true;
      }
    }
    co_await detail::suspend(this->state_, State::kSend, [s = this->state_.get()](std::shared_ptr<detail::Waiter> w) {
      if ((s->has_room() && s->send_waiters.empty()) || !s->receiver_open) {
        ++s->reserved;
        detail::grant(*w);
      } else {
        s->send_waiters.push_back(std::move(w));
      }
    });
    {
      detail::Locked lock(this->state_->mutex);
      --this->state_->reserved;
      if (!this->state_->receiver_open) co_return false;
      this->push(std::move(value));
    }
    this->notify_blocked();
    co_return true;
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc<T>(std::size_t);
  using Base::Base;
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  using Base = detail::SenderBase<T>;

 public:
  // Queues the value; false (value dropped) when the receiver is gone.
  // Never waits; safe from any thread.
  bool send(T value) {
    {
      detail::Locked lock(this->state_->mutex);
      if (!this->state_->receiver_open) return false;
      this->push(std::move(value));
    }
    this->notify_blocked();
    return true;
  }

 private:
  friend std::pair<UnboundedSender<T>, MpscReceiver<T>> unbounded_mpsc<T>();
  using Base::Base;
};

template <class T>
class MpscReceiver {
  using State = detail::MpscState<T>;

 public:
  MpscReceiver(MpscReceiver&& o) noexcept : state_(std::move(o.state_)) {}
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  ~MpscReceiver() { release(); }

  // The next value; none once the channel is closed and drained.
  // Cancelling it loses nothing.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return std::move(*v);
      else if (v.error() == TryRecvError::Closed) co_return std::nullopt;
      co_await ready();
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    detail::Locked lock(state_->mutex);
    if (!state_->items.empty()) return take();
    if (state_->senders == 0 || !state_->receiver_open) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // For plain threads: blocks for the next value; none once closed and drained.
  std::optional<T> blocking_recv() {
    std::unique_lock lock(state_->mutex);
    state_->blocking.wait(lock, [&] {
      return !state_->items.empty() || state_->senders == 0 || !state_->receiver_open;
    });
    if (state_->items.empty()) return std::nullopt;
    return take();
  }

  // For plain threads: like `blocking_recv`, but gives up at `deadline`. A
  // value that arrives wakes it at once; a deadline already passed still
  // takes a value that is queued.
  template <class Clock, class Duration>
  std::expected<T, RecvTimeoutError> blocking_recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mutex);
    const bool woken = state_->blocking.wait_until(lock, deadline, [&] {
      return !state_->items.empty() || state_->senders == 0 || !state_->receiver_open;
    });
    if (!state_->items.empty()) return take();
    if (!woken) return std::unexpected(RecvTimeoutError::Timeout);
    return std::unexpected(RecvTimeoutError::Closed);
  }

  // Completes when `try_recv` would not say Empty; takes nothing.
  asio::awaitable<void> ready() { return detail::suspend(state_, State::kRecv, ready_attempt()); }

  // Wakes a select (`rt::Listen`) when `try_recv` would not say Empty.
  template <class L>
  void listen(L& l) {
    l.attach(state_, State::kRecv, ready_attempt());
  }

  // Refuses further sends; values already queued can still be taken.
  void close() {
    detail::Locked lock(state_->mutex);
    state_->receiver_gone();
    state_->wake_receiver();
  }

 private:
  friend std::pair<MpscSender<T>, MpscReceiver<T>> mpsc<T>(std::size_t);
  friend std::pair<UnboundedSender<T>, MpscReceiver<T>> unbounded_mpsc<T>();
  explicit MpscReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}

  auto ready_attempt() {
    return [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (!s->items.empty() || s->senders == 0 || !s->receiver_open) {
        detail::grant(*w);
      } else {
        s->receiver.push_back(std::move(w));
      }
    };
  }

  T take() {  // under the mutex, with a value queued
    T v = std::move(state_->items.front());
    state_->items.pop_front();
    state_->admit_senders();
    return v;
  }

  void release() noexcept {
    if (!state_) return;
    auto s = std::move(state_);
    std::deque<T> dropped;  // destroyed after the lock is released
    detail::Locked lock(s->mutex);
    dropped.swap(s->items);
    s->receiver_gone();
  }

  std::shared_ptr<State> state_;
};

// A bounded channel; `capacity` must be at least 1.
template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc capacity must be at least 1");
  auto s = std::make_shared<detail::MpscState<T>>(capacity);
  return {MpscSender<T>(s), MpscReceiver<T>(s)};
}

template <class T>
std::pair<UnboundedSender<T>, MpscReceiver<T>> unbounded_mpsc() {
  auto s = std::make_shared<detail::MpscState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(s), MpscReceiver<T>(s)};
}

}  // namespace quillfen::rt
