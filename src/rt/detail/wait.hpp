// The suspension machinery behind every rt primitive: a waiter queued on a
// primitive's state, completed on its own executor, cancellable through its
// Asio cancellation slot.
//
// Waiters are registered with their execution context: when the context shuts
// down, the handlers of waiters still queued are destroyed (so the suspended
// coroutines unwind), as Asio does with its own pending operations.
//
// A waiter is "granted" (a permit, a lock, a wake-up) under the primitive's
// mutex and its completion is posted once that mutex is released (`Locked`),
// so the woken thread never has to wait for the granting one to let go of
// it. Cancellation can still overtake a grant
// whose completion has not run yet; the grant is then handed back to the
// primitive (`WaitCore::revoke`), so a cancelled waiter never swallows what
// was meant for somebody else.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>
#include <system_error>
#include <utility>

namespace quillfen::rt::detail {

class WaitQueue;
class WaitCore;
class WaitService;

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  enum State : std::uint8_t { Queued, Granted, Cancelled, Done };

  virtual ~Waiter();

  // What the waiter asks for or was given; its meaning belongs to the primitive.
  std::uint32_t tag = 0;
  // Guarded by the primitive's mutex.
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  WaitQueue* queue = nullptr;    // the queue holding it, if any
  std::shared_ptr<Waiter> keep;  // the queue's reference
  std::weak_ptr<WaitCore> core;  // the primitive it waits on

  std::atomic<std::uint8_t> state{Queued};

  // A granted completion not posted yet (`Locked` holds it back until the
  // primitive's mutex is released). Context shutdown claims it as orphaned,
  // or waits while it is being posted.
  enum Handover : std::uint8_t { NoHandover, HandoverDue, HandoverPosting, HandoverOrphaned };
  std::atomic<std::uint8_t> handover{NoHandover};
  // Owned by the granting thread while the hand-over is due.
  Waiter* handover_next = nullptr;
  std::shared_ptr<Waiter> handover_keep;

  // Posts the completion to the handler's executor. Never runs it inline.
  virtual void post_completion() = 0;
  // Destroys the handler without calling it (its context is shutting down).
  virtual void abandon() noexcept = 0;

 protected:
  // The posted completion: success unless cancellation overtook the grant.
  bool settle() noexcept {
    std::uint8_t expected = Granted;
    return state.compare_exchange_strong(expected, Done, std::memory_order_acq_rel);
  }
  void enrol(asio::execution_context& ctx);

 private:
  friend class WaitService;
  std::atomic<WaitService*> service_{nullptr};
  Waiter* svc_prev_ = nullptr;  // guarded by the service's mutex
  Waiter* svc_next_ = nullptr;
};

// FIFO list of waiters, intrusive; guarded by the primitive's mutex. A queued
// waiter is kept alive by the queue (through its `keep` reference).
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() {
    while (pop_front()) {
    }
  }

  bool empty() const noexcept { return head_ == nullptr; }
  Waiter* front() const noexcept { return head_; }

  void push_back(std::shared_ptr<Waiter> w) noexcept {
    Waiter* raw = w.get();
    raw->prev = tail_;
    raw->next = nullptr;
    raw->queue = this;
    raw->keep = std::move(w);
    if (tail_ != nullptr) {
      tail_->next = raw;
    } else {
      head_ = raw;
    }
    tail_ = raw;
  }

  // Unlinks `w`, which must be queued here, and hands over the queue's reference.
  std::shared_ptr<Waiter> erase(Waiter* w) noexcept {
    if (w->prev != nullptr) {
      w->prev->next = w->next;
    } else {
      head_ = w->next;
    }
    if (w->next != nullptr) {
      w->next->prev = w->prev;
    } else {
      tail_ = w->prev;
    }
    w->prev = w->next = nullptr;
    w->queue = nullptr;
    return std::move(w->keep);
  }

  std::shared_ptr<Waiter> pop_front() noexcept {
    if (head_ == nullptr) return nullptr;
    return erase(head_);
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// The state every waitable primitive shares: one mutex, and what to do with a
// grant that cancellation overtook.
class WaitCore {
 public:
  virtual ~WaitCore() = default;

  std::mutex mutex;

  // Under `mutex`: `w` was granted but cancelled before its completion ran;
  // hand on what it was given.
  virtual void revoke(Waiter& w) noexcept = 0;
  // Under `mutex`: `w` left the queue by cancellation (already unlinked).
  virtual void withdrawn(Waiter& w) noexcept { (void)w; }
};

// Per execution context: the live waiters whose handlers run there.
class WaitService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void enrol(Waiter& w) {
    std::lock_guard lock(mutex_);
    w.svc_prev_ = nullptr;
    w.svc_next_ = head_;
    if (head_ != nullptr) head_->svc_prev_ = &w;
    head_ = &w;
    w.service_.store(this, std::memory_order_release);
  }

  void leave(Waiter& w) noexcept {
    std::lock_guard lock(mutex_);
    if (w.service_.load(std::memory_order_acquire) != this) return;
    unlink_locked(w);
  }

 private:
  void unlink_locked(Waiter& w) noexcept {
    if (w.svc_prev_ != nullptr) {
      w.svc_prev_->svc_next_ = w.svc_next_;
    } else {
      head_ = w.svc_next_;
    }
    if (w.svc_next_ != nullptr) w.svc_next_->svc_prev_ = w.svc_prev_;
    w.svc_prev_ = w.svc_next_ = nullptr;
    w.service_.store(nullptr, std::memory_order_release);
  }

  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> all;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        // Pinned before the unlink: a waiter losing its last reference on
        // another thread waits in `leave` for this mutex, so it is still
        // there to read; once unlinked it would not wait.
        for (Waiter* w = head_; w != nullptr;) {
          Waiter* next = w->svc_next_;
          if (auto sp = w->weak_from_this().lock()) {
            unlink_locked(*w);
            all.push_back(std::move(sp));
          }
          w = next;
        }
        if (head_ == nullptr) break;
        // What is left is being destroyed elsewhere, and its destructor may
        // already hold a pointer to this service: let it leave through the
        // mutex before the service can go.
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
    }
    for (auto& w : all) {
      std::shared_ptr<Waiter> keep;
      if (auto c = w->core.lock()) {
        std::lock_guard lock(c->mutex);
        if (w->state.load(std::memory_order_acquire) == Waiter::Queued && w->queue != nullptr) {
          keep = w->queue->erase(w.get());
          w->state.store(Waiter::Done, std::memory_order_release);
        }
      }
      // A grant whose completion another thread is about to post: claim it,
      // or let that post finish (it lands in the queue this shutdown drops).
      std::uint8_t due = Waiter::HandoverDue;
      if (!w->handover.compare_exchange_strong(due, Waiter::HandoverOrphaned, std::memory_order_acq_rel)) {
        while (w->handover.load(std::memory_order_acquire) == Waiter::HandoverPosting) std::this_thread::yield();
      }
      w->abandon();  // outside every lock: the coroutine unwinds here
    }
  }

  std::mutex mutex_;
  Waiter* head_ = nullptr;
};

inline Waiter::~Waiter() {
  if (WaitService* s = service_.load(std::memory_order_acquire)) s->leave(*this);
}

inline void Waiter::enrol(asio::execution_context& ctx) { asio::use_service<WaitService>(ctx).enrol(*this); }

// The grants made on this thread while a `Locked` (or `Handover`) is alive,
// linked through the waiters themselves. Plain pointers and a counter: no
// allocation per grant, and nothing for thread exit to destroy.
struct HandoverList {
  int depth = 0;
  Waiter* head = nullptr;
  Waiter* tail = nullptr;
};
inline constinit thread_local HandoverList t_handover{};

inline void post_handed_over(Waiter& w) noexcept {
  std::uint8_t due = Waiter::HandoverDue;
  if (!w.handover.compare_exchange_strong(due, Waiter::HandoverPosting, std::memory_order_acq_rel)) return;
  w.post_completion();
  w.handover.store(Waiter::NoHandover, std::memory_order_release);
}

// While alive, grants made on this thread are posted only when the outermost
// one ends: declare it before taking a lock that grants may happen under, so
// the completions go out after the unlock. Nests.
class Handover {
 public:
  Handover() noexcept { ++t_handover.depth; }
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;
  ~Handover() {
    if (--t_handover.depth != 0) return;
    Waiter* w = std::exchange(t_handover.head, nullptr);
    t_handover.tail = nullptr;
    while (w != nullptr) {
      Waiter* next = std::exchange(w->handover_next, nullptr);
      std::shared_ptr<Waiter> keep = std::move(w->handover_keep);
      post_handed_over(*w);
      w = next;
    }
  }
};

// A primitive's lock whose grants are posted after it is released.
class Locked {
 public:
  explicit Locked(std::mutex& m) : lock_(m) {}

 private:
  Handover handover_;  // destroyed after the unlock
  std::lock_guard<std::mutex> lock_;
};

// Under the primitive's mutex: marks a waiter (already out of its queue)
// granted and posts its completion, after the unlock when a hand-over is
// open on this thread.
inline void grant(Waiter& w) {
  w.state.store(Waiter::Granted, std::memory_order_release);
  if (t_handover.depth > 0) {
    w.handover.store(Waiter::HandoverDue, std::memory_order_release);
    w.handover_keep = w.shared_from_this();
    if (t_handover.tail != nullptr) {
      t_handover.tail->handover_next = &w;
    } else {
      t_handover.head = &w;
    }
    t_handover.tail = &w;
    return;
  }
  w.post_completion();
}

// Under the primitive's mutex: ends every queued waiter with operation_aborted.
inline void abort_all(WaitQueue& q) {
  while (std::shared_ptr<Waiter> w = q.pop_front()) {
    w->state.store(Waiter::Cancelled, std::memory_order_release);
    w->post_completion();
  }
}

// Runs when the waiter's cancellation slot fires.
inline void cancel(WaitCore& core, const std::shared_ptr<Waiter>& w) noexcept {
  Locked lock(core.mutex);
  std::uint8_t s = w->state.load(std::memory_order_acquire);
  if (s == Waiter::Queued) {
    std::shared_ptr<Waiter> keep;
    if (w->queue != nullptr) keep = w->queue->erase(w.get());
    w->state.store(Waiter::Cancelled, std::memory_order_release);
    core.withdrawn(*w);
    w->post_completion();
  } else if (s == Waiter::Granted) {
    std::uint8_t expected = Waiter::Granted;
    if (w->state.compare_exchange_strong(expected, Waiter::Cancelled, std::memory_order_acq_rel)) {
      core.revoke(*w);
    }
  }
}

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler h)
      : handler_(std::move(h)),
        work_(asio::prefer(asio::get_associated_executor(*handler_),
                           asio::execution::outstanding_work.tracked)) {
    enrol(asio::query(asio::get_associated_executor(*handler_), asio::execution::context));
  }

  void post_completion() override {
    auto ex = asio::get_associated_executor(*handler_);
    asio::post(ex, [self = std::static_pointer_cast<HandlerWaiter>(shared_from_this())]() mutable {
      self->complete();
    });
  }

  void abandon() noexcept override {
    std::optional<Handler> h = std::move(handler_);
    handler_.reset();
    work_.reset();
  }

 private:
  void complete() {
    if (!handler_) return;
    std::error_code ec;
    if (!settle()) ec = asio::error::operation_aborted;
    Handler h = std::move(*handler_);
    handler_.reset();
    work_.reset();
    std::move(h)(ec);
  }

  using Work = decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked));
  std::optional<Handler> handler_;
  std::optional<Work> work_;
};

// What a select's link wakes when its source is ready.
class LinkTarget {
 public:
  virtual void link_ready(std::uint64_t turn) noexcept = 0;

 protected:
  ~LinkTarget() = default;
};

// A select's standing interest in one source: queued on the source like a
// waiter, but its grant wakes the select instead of resuming a coroutine, and
// the select takes it off again when its turn ends. It takes nothing from the
// source; the select polls the source for that. The select keeps its links
// from turn to turn, so a turn allocates nothing for them.
class Link final : public Waiter {
 public:
  explicit Link(std::weak_ptr<LinkTarget> target) : target_(std::move(target)) {}

  void post_completion() override {
    if (auto t = target_.lock()) t->link_ready(turn_.load(std::memory_order_acquire));
  }
  void abandon() noexcept override {}

  // Free for another attach: not on a source, and no grant of it on its way
  // to the select from another thread.
  bool idle() const noexcept {
    return attached_ == nullptr && handover.load(std::memory_order_acquire) == NoHandover;
  }

  // Runs `attempt` (the test a wait on the source makes) under the source's
  // mutex: it grants the link at once or queues it.
  template <class Core, class Attempt>
  void attach(std::shared_ptr<Core> c, std::uint32_t t, std::uint64_t turn, Attempt&& attempt) {
    tag = t;
    turn_.store(turn, std::memory_order_release);
    state.store(Queued, std::memory_order_release);
    core = c;
    attached_ = c;
    Locked lock(c->mutex);
    attempt(shared_from_this());
  }

  // Leaves the source's queue, when still on it.
  void detach() noexcept {
    if (attached_ == nullptr) return;
    std::shared_ptr<WaitCore> c = std::move(attached_);
    std::shared_ptr<Waiter> unlinked;  // released after the unlock
    Locked lock(c->mutex);
    if (state.load(std::memory_order_acquire) == Queued && queue != nullptr) {
      unlinked = queue->erase(this);
      state.store(Done, std::memory_order_release);
    }
  }

 private:
  std::weak_ptr<LinkTarget> target_;
  std::atomic<std::uint64_t> turn_{0};
  std::shared_ptr<WaitCore> attached_;  // the source, while attached
};

// Suspends the calling coroutine on `core`. `attempt(waiter)` runs under the
// core's mutex: it either grants the waiter at once (`grant`) or queues it.
// Completes with success when granted, throws operation_aborted when cancelled.
template <class Core, class Attempt>
auto suspend(std::shared_ptr<Core> core, std::uint32_t tag, Attempt attempt) {
  auto init = [](auto handler, std::shared_ptr<Core> c, std::uint32_t t, Attempt a) {
    using H = decltype(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<HandlerWaiter<H>>(std::move(handler));
    w->tag = t;
    w->core = c;
    if (slot.is_connected()) {
      // Installed before anyone can see the waiter: once it is visible its
      // completion may run at any moment.
      slot.assign([c, w = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto locked = w.lock()) cancel(*c, locked);
      });
    }
    Locked lock(c->mutex);
    a(std::shared_ptr<Waiter>(w));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      std::move(init), asio::use_awaitable, std::move(core), tag, std::move(attempt));
}

}  // namespace quillfen::rt::detail
