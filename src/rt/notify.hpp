// Notify: wakes one waiter (or stores one permit) or all current waiters.
#pragma once

#include "rt/detail/wait.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace quillfen::rt {

class Notify {
 public:
  Notify() : state_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Waiters still queued end with operation_aborted.
  ~Notify() {
    detail::Locked lock(state_->mutex);
    detail::abort_all(state_->queue);
  }

  // Wakes the longest-waiting waiter; with nobody waiting, stores one permit
  // (at most one) for the next `notified()`. Safe from any thread.
  void notify_one() {
    detail::Locked lock(state_->mutex);
    state_->give_one();
  }

  // Wakes every waiter queued now; stores nothing.
  void notify_waiters() {
    detail::Locked lock(state_->mutex);
    while (std::shared_ptr<detail::Waiter> w = state_->queue.pop_front()) {
      if (w->tag != kWatch) w->tag = kAll;
      detail::grant(*w);
    }
  }

  // Takes a stored permit without waiting.
  bool try_notified() {
    detail::Locked lock(state_->mutex);
    return std::exchange(state_->permit, false);
  }

  // Wakes a select (`rt::Listen`) when a permit is stored for
  // `try_notified`; what `notify_waiters` wakes is only a wake-up.
  template <class L>
  void listen(L& l) {
    l.attach(state_, kWatch, [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (s->permit) {
        detail::grant(*w);
      } else {
        s->queue.push_back(std::move(w));
      }
    });
  }

  // Completes at the next notification (or at once on a stored permit).
  asio::awaitable<void> notified() {
    {
      detail::Locked lock(state_->mutex);
      if (state_->permit) {
        state_->permit = false;
        co_return;
      }
    }
    co_await detail::suspend(state_, kOne, [s = state_.get()](std::shared_ptr<detail::Waiter> w) {
      if (s->permit) {
        s->permit = false;
        detail::grant(*w);
      } else {
        s->queue.push_back(std::move(w));
      }
    });
  }

 private:
  static constexpr std::uint32_t kOne = 0;
  static constexpr std::uint32_t kAll = 1;
  static constexpr std::uint32_t kWatch = 2;

  struct State final : detail::WaitCore {
    bool permit = false;
    detail::WaitQueue queue;

    // A select only watches: the permit goes to the oldest real waiter, or
    // is stored and every watching select told, to take it if it still can.
    void give_one() {
      for (detail::Waiter* w = queue.front(); w != nullptr; w = w->next) {
        if (w->tag == kWatch) continue;
        std::shared_ptr<detail::Waiter> taken = queue.erase(w);
        taken->tag = kOne;
        detail::grant(*taken);
        return;
      }
      permit = true;
      while (std::shared_ptr<detail::Waiter> w = queue.pop_front()) detail::grant(*w);
    }
    // A notify_one wake-up that its waiter can no longer take goes on.
    void revoke(detail::Waiter& w) noexcept override {
      if (w.tag == kOne) give_one();
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace quillfen::rt
