// Select: wait for the first of several arms to be ready, in fixed order
// (`select_biased`: the first ready arm in the listed order wins) or from a
// random start (`select_random`: the order is rotated from a random arm each
// time, so no arm is favoured).
//
// An arm is polled without waiting (`poll`, which takes the result when
// there is one). While no arm polls ready, every enabled arm hooks its
// source to the select (`listen`): a source that becomes ready wakes the
// select, which unhooks every arm and polls them all again. A turn is one
// suspension: no arm runs a wait of its own, nothing is spawned or cancelled,
// and a losing arm never swallows a value (channel arms leave it in the
// channel).
//
// A loop that selects on the same sources turn after turn keeps one
// `Selector` for its life: its links to the sources and its one timer (for
// every deadline arm) are reused, and the timer moves only when the earliest
// deadline does. `select_biased`/`select_random` make a selector for one
// select.
//
// Arm concept:
//   using result_type = ...;
//   bool enabled() const;
//   std::optional<result_type> poll();
//   void listen(rt::Listen&);  // hook its source (`Listen::attach` through
//                              // the source's `listen`), or ask for a wake-up
//                              // at an instant (`Listen::until`)
#pragma once

#include "rt/detail/wait.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace quillfen::rt {

namespace detail {

// The shared state of a selector: its suspension, what woke it, its links
// and its timer.
class SelectCore final : public WaitCore, public LinkTarget, public std::enable_shared_from_this<SelectCore> {
 public:
  using Clock = std::chrono::steady_clock;

  // Guarded by `mutex`.
  std::uint64_t turn = 0;
  bool woken = false;
  WaitQueue waiter;  // the select's own suspension

  // Touched only by the select's coroutine and its timer's handler, which
  // run on one executor, one at a time.
  std::vector<std::shared_ptr<Link>> links;
  std::optional<asio::steady_timer> timer;
  Clock::time_point timer_at{};
  bool timer_waiting = false;
  std::uint64_t timer_generation = 0;

  void link_ready(std::uint64_t t) noexcept override {
    Locked lock(mutex);
    if (t == turn) wake_locked();
  }
  void revoke(Waiter&) noexcept override {}  // `woken` stays for the next wait

  void wake_locked() {
    woken = true;
    if (std::shared_ptr<Waiter> w = waiter.pop_front()) grant(*w);
  }

  // The link of arm `slot`, free to attach.
  Link& link(std::size_t slot) {
    if (links.size() <= slot) links.resize(slot + 1);
    auto& l = links[slot];
    // One whose grant is still on its way from another thread is left to it.
    if (!l || !l->idle()) l = std::make_shared<Link>(weak_from_this());
    return *l;
  }

  void detach_all() noexcept {
    for (auto& l : links)
      if (l) l->detach();
  }

  // Moves the timer to `at` (none: stops it), only when that changes it.
  void set_timer(const asio::any_io_executor& exec, std::optional<Clock::time_point> at) {
    if (!at) {
      if (timer_waiting) {
        ++timer_generation;
        timer_waiting = false;
        timer->cancel();
      }
      return;
    }
    if (timer_waiting && timer_at == *at) return;
    if (!timer) timer.emplace(exec);
    ++timer_generation;
    timer->expires_at(*at);
    timer_at = *at;
    timer_waiting = true;
    timer->async_wait([weak = weak_from_this(), generation = timer_generation](const std::error_code& ec) {
      auto c = weak.lock();
      if (!c || generation != c->timer_generation) return;
      c->timer_waiting = false;
      if (ec) return;
      Locked lock(c->mutex);
      c->wake_locked();
    });
  }
};

// Unhooks every arm when a turn ends, also by cancellation.
struct DetachOnExit {
  SelectCore* core;
  explicit DetachOnExit(SelectCore* c) noexcept : core(c) {}
  DetachOnExit(const DetachOnExit&) = delete;
  DetachOnExit& operator=(const DetachOnExit&) = delete;
  ~DetachOnExit() { core->detach_all(); }
};

std::size_t random_index(std::size_t n);

}  // namespace detail

// What an arm's `listen` is handed: hooks for its source and its deadline.
class Listen {
 public:
  using Clock = std::chrono::steady_clock;

  Listen(detail::SelectCore& core, std::uint64_t turn, asio::any_io_executor exec)
      : core_(core), turn_(turn), exec_(std::move(exec)) {}

  // The arm that listens next; each arm hooks at most one source.
  void slot(std::size_t i) noexcept { slot_ = i; }

  // For a source's `listen`: hooks the select to `core` through `attempt`,
  // the test that a wait on it makes (granted at once when ready).
  template <class Core, class Attempt>
  void attach(std::shared_ptr<Core> core, std::uint32_t tag, Attempt&& attempt) {
    core_.link(slot_).attach(std::move(core), tag, turn_, std::forward<Attempt>(attempt));
  }

  // Wakes the select at `at`.
  void until(Clock::time_point at) noexcept {
    if (!earliest_ || at < *earliest_) earliest_ = at;
  }

  const asio::any_io_executor& executor() const noexcept { return exec_; }
  std::optional<Clock::time_point> earliest() const noexcept { return earliest_; }

 private:
  detail::SelectCore& core_;
  std::uint64_t turn_;
  asio::any_io_executor exec_;
  std::size_t slot_ = 0;
  std::optional<Clock::time_point> earliest_;
};

namespace select_arms {

// The next value of a receiver (an mpsc or a oneshot); none when its channel
// closed: the mpsc's senders are all gone, or the oneshot's went unsent.
template <template <class> class Rx, class T>
struct Recv {
  using result_type = std::optional<T>;
  Rx<T>* rx;
  bool enabled() const { return true; }
  std::optional<result_type> poll() {
    auto r = rx->try_recv();
    if (r) return result_type(std::move(*r));
    if (r.error() == TryRecvError::Closed) return result_type(std::nullopt);
    return std::nullopt;
  }
  void listen(Listen& l) { rx->listen(l); }
};
template <class T>
using MpscRecv = Recv<MpscReceiver, T>;
template <class T>
using OneshotRecv = Recv<OneshotReceiver, T>;

// A change of a watch (marked seen): true; false when its senders are gone.
template <class T>
struct WatchChanged {
  using result_type = bool;
  WatchReceiver<T>* rx;
  bool enabled() const { return true; }
  std::optional<bool> poll() {
    if (rx->has_changed()) {
      rx->mark_seen();
      return true;
    }
    if (rx->is_closed()) return false;
    return std::nullopt;
  }
  void listen(Listen& l) { rx->listen(l); }
};

// A notification: a permit stored for the Notify (`notify_one`), taken only
// when this arm wins.
struct Notified {
  using result_type = std::monostate;
  Notify* notify;
  bool enabled() const { return true; }
  std::optional<std::monostate> poll() {
    if (notify->try_notified()) return std::monostate{};
    return std::nullopt;
  }
  void listen(Listen& l) { notify->listen(l); }
};

// The receiver of a sender's channel closed or went.
template <class T>
struct SenderClosed {
  using result_type = std::monostate;
  const rt::detail::SenderBase<T>* tx;
  bool enabled() const { return true; }
  std::optional<std::monostate> poll() {
    if (tx->is_closed()) return std::monostate{};
    return std::nullopt;
  }
  void listen(Listen& l) { tx->listen_closed(l); }
};

// A steady-clock instant; none: never.
struct Deadline {
  using result_type = std::monostate;
  std::optional<std::chrono::steady_clock::time_point> at;
  bool enabled() const { return at.has_value(); }
  std::optional<std::monostate> poll() {
    if (at && std::chrono::steady_clock::now() >= *at) return std::monostate{};
    return std::nullopt;
  }
  void listen(Listen& l) { l.until(*at); }
};

namespace op_detail {

// An operation's run and result, shared with the coroutine that runs it.
template <class T>
struct OpState final : rt::detail::WaitCore {
  bool running = false;
  std::optional<T> result;
  std::exception_ptr error;
  rt::detail::WaitQueue links;
  asio::cancellation_signal cancel;
  void revoke(rt::detail::Waiter&) noexcept override {}

  void finish() {  // under the mutex
    running = false;
    while (std::shared_ptr<rt::detail::Waiter> w = links.pop_front()) rt::detail::grant(*w);
  }
};

template <class T>
asio::awaitable<void> run_op(std::shared_ptr<OpState<T>> state, asio::awaitable<T> op) {
  std::optional<T> value;
  std::exception_ptr error;
  try {
    value.emplace(co_await std::move(op));
  } catch (...) {
    error = std::current_exception();
  }
  rt::detail::Locked lock(state->mutex);
  if (value) state->result = std::move(value);
  state->error = error;
  state->finish();
}

}  // namespace op_detail

// Any operation: started by the first `listen` and run to its end across
// turns, its result kept in the arm until a select takes it; once taken, the
// next `listen` runs the operation again. Copies share the run and the
// result; when the last copy goes, a run still going is cancelled. So a loop
// keeps the arm across turns. An exception of the operation is thrown by the
// select that polls it.
template <class T, class Factory>
struct Op {
  using result_type = T;
  struct Shared {
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    Shared(Factory f) : make(std::move(f)), state(std::make_shared<op_detail::OpState<T>>()) {}
    ~Shared() {
      bool running;
      {
        rt::detail::Locked lock(state->mutex);
        running = state->running;
      }
      if (running) state->cancel.emit(asio::cancellation_type::terminal);
    }
    Factory make;
    std::shared_ptr<op_detail::OpState<T>> state;
  };
  std::shared_ptr<Shared> shared;
  bool enabled() const { return true; }
  std::optional<T> poll() {
    auto& st = *shared->state;
    rt::detail::Locked lock(st.mutex);
    if (st.error) std::rethrow_exception(std::exchange(st.error, nullptr));
    return std::exchange(st.result, std::nullopt);
  }
  void listen(Listen& l) {
    auto state = shared->state;
    bool start = false;
    {
      rt::detail::Locked lock(state->mutex);
      if (!state->running && !state->result && !state->error) start = state->running = true;
    }
    if (start) {
      asio::co_spawn(l.executor(), op_detail::run_op<T>(state, shared->make()),
                     asio::bind_cancellation_slot(state->cancel.slot(), [](std::exception_ptr) {}));
    }
    l.attach(state, 0, until_stopped(state.get()));
  }
  // Cancels a run still going and completes once it has unwound (a result
  // it produced anyway stays in the arm; the cancellation's own error does
  // not).
  asio::awaitable<void> cancel() {
    auto state = shared->state;
    bool running;
    {
      rt::detail::Locked lock(state->mutex);
      running = state->running;
    }
    if (!running) co_return;
    state->cancel.emit(asio::cancellation_type::terminal);
    co_await rt::detail::suspend(state, 0, until_stopped(state.get()));
    rt::detail::Locked lock(state->mutex);
    state->error = nullptr;
  }

 private:
  static auto until_stopped(op_detail::OpState<T>* s) {
    return [s](std::shared_ptr<rt::detail::Waiter> w) {
      if (!s->running) {
        rt::detail::grant(*w);
      } else {
        s->links.push_back(std::move(w));
      }
    };
  }
};

// An arm with the name of its place in the select (a reader's `arm::kStop`,
// from an enum listed in the arms' order): a select whose named arm stands
// elsewhere does not compile, so the names and the arms cannot drift apart.
template <std::size_t I, class Arm>
struct At : Arm {
  static constexpr std::size_t position = I;
};

// Another arm, or nothing while `on` is false.
template <class Arm>
struct When {
  using result_type = typename Arm::result_type;
  bool on;
  Arm arm;
  bool enabled() const { return on && arm.enabled(); }
  std::optional<result_type> poll() { return arm.poll(); }
  void listen(Listen& l) { arm.listen(l); }
};

}  // namespace select_arms

template <class T>
select_arms::MpscRecv<T> recv(MpscReceiver<T>& rx) {
  return {&rx};
}
template <class T>
select_arms::OneshotRecv<T> recv(OneshotReceiver<T>& rx) {
  return {&rx};
}
template <class T>
select_arms::SenderClosed<T> closed(const detail::SenderBase<T>& tx) {
  return {&tx};
}
template <class T>
select_arms::WatchChanged<T> changed(WatchReceiver<T>& rx) {
  return {&rx};
}
inline select_arms::Notified notified(Notify& n) { return {&n}; }
inline select_arms::Deadline deadline(std::optional<std::chrono::steady_clock::time_point> at) { return {at}; }
// `make()` gives the asio::awaitable<T> to run.
template <class Factory>
auto op(Factory make) {
  using T = typename decltype(make())::value_type;
  using Arm = select_arms::Op<T, Factory>;
  return Arm{std::make_shared<typename Arm::Shared>(std::move(make))};
}
template <class Arm>
select_arms::When<Arm> when(bool on, Arm arm) {
  return {on, std::move(arm)};
}
template <std::size_t I, class Arm>
select_arms::At<I, Arm> at(Arm arm) {
  return {std::move(arm)};
}

namespace detail {

template <class Result, std::size_t I, class Tuple>
bool poll_one(Tuple& arms, std::optional<Result>& out) {
  auto& arm = std::get<I>(arms);
  if (!arm.enabled()) return false;
  if (auto r = arm.poll()) {
    out.emplace(std::in_place_index<I>, std::move(*r));
    return true;
  }
  return false;
}

template <class Result, class Tuple, std::size_t... I>
bool poll_at(Tuple& arms, std::size_t which, std::optional<Result>& out, std::index_sequence<I...>) {
  bool hit = false;
  ((which == I ? (hit = poll_one<Result, I>(arms, out)) : false), ...);
  return hit;
}

template <class Tuple, std::size_t... I>
void listen_all(Tuple& arms, Listen& l, std::index_sequence<I...>) {
  (
      [&] {
        auto& arm = std::get<I>(arms);
        if (!arm.enabled()) return;
        l.slot(I);
        arm.listen(l);
      }(),
      ...);
}

template <class Arm>
constexpr bool named = requires { Arm::position; };

// Every arm stands at the place it names; arms are named all or none.
template <class... Arms, std::size_t... I>
constexpr bool arms_in_place(std::index_sequence<I...>) {
  if constexpr ((named<Arms> || ...)) {
    if constexpr ((named<Arms> && ...)) return ((Arms::position == I) && ...);
    return false;
  }
  return true;
}

}  // namespace detail

// The select of one loop, kept for its life.
class Selector {
 public:
  Selector() : core_(std::make_shared<detail::SelectCore>()) {}
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;
  Selector(Selector&&) noexcept = default;
  Selector& operator=(Selector&&) noexcept = default;
  ~Selector() {
    if (core_ && core_->timer) core_->set_timer(core_->timer->get_executor(), std::nullopt);
  }

  // The first ready arm in the listed order wins. The variant's index is the
  // winning arm's position.
  template <class... Arms>
  asio::awaitable<std::variant<typename Arms::result_type...>> biased(Arms... arms) {
    return run(core_, false, std::move(arms)...);
  }

  // Among the ready arms, the first from a randomly chosen start wins.
  template <class... Arms>
  asio::awaitable<std::variant<typename Arms::result_type...>> random(Arms... arms) {
    return run(core_, true, std::move(arms)...);
  }

  // One wait: `hook(Listen&)` hooks the sources to wait on (setting the
  // slot of each); completes once one of them may be ready, or at the
  // earliest instant asked for. The caller polls its sources itself.
  template <class Hook>
  asio::awaitable<void> wait(Hook hook) {
    auto core = core_;
    auto exec = co_await asio::this_coro::executor;
    co_await wait_turn(core, exec, std::move(hook));
  }

 private:
  template <class Hook>
  static asio::awaitable<void> wait_turn(std::shared_ptr<detail::SelectCore> core, asio::any_io_executor exec,
                                         Hook hook) {
    std::uint64_t turn;
    {
      detail::Locked lock(core->mutex);
      turn = ++core->turn;
      core->woken = false;
    }
    detail::DetachOnExit detach{core.get()};
    Listen l(*core, turn, exec);
    hook(l);
    core->set_timer(exec, l.earliest());
    co_await detail::suspend(core, 0, [c = core.get()](std::shared_ptr<detail::Waiter> w) {
      if (c->woken) {
        detail::grant(*w);
      } else {
        c->waiter.push_back(std::move(w));
      }
    });
  }

  template <class... Arms>
  static asio::awaitable<std::variant<typename Arms::result_type...>> run(std::shared_ptr<detail::SelectCore> core,
                                                                          bool random_start, Arms... arms) {
    static_assert(detail::arms_in_place<Arms...>(std::index_sequence_for<Arms...>{}),
                  "a named select arm stands where its name says, and a select names all its arms or none");
    using Result = std::variant<typename Arms::result_type...>;
    constexpr std::size_t n = sizeof...(Arms);
    std::tuple<Arms...> tuple(std::move(arms)...);
    auto seq = std::index_sequence_for<Arms...>{};
    auto exec = co_await asio::this_coro::executor;
    for (;;) {
      std::size_t start = random_start ? detail::random_index(n) : 0;
      std::optional<Result> out;
      for (std::size_t k = 0; k < n; ++k) {
        std::size_t i = (start + k) % n;
        if (detail::poll_at<Result>(tuple, i, out, seq)) co_return std::move(*out);
      }
      bool any = false;
      std::apply([&](auto&... a) { any = (a.enabled() || ...); }, tuple);
      if (!any) throw std::logic_error("select with no enabled arm");
      auto hook = [&tuple, seq](Listen& l) { detail::listen_all(tuple, l, seq); };
      co_await wait_turn(core, exec, hook);
    }
  }

  std::shared_ptr<detail::SelectCore> core_;
};

// A select made for one wait; a loop keeps a `Selector` instead.
template <class... Arms>
asio::awaitable<std::variant<typename Arms::result_type...>> select_biased(Arms... arms) {
  Selector selector;
  co_return co_await selector.biased(std::move(arms)...);
}

template <class... Arms>
asio::awaitable<std::variant<typename Arms::result_type...>> select_random(Arms... arms) {
  Selector selector;
  co_return co_await selector.random(std::move(arms)...);
}

}  // namespace quillfen::rt
