// Select: wait for the first of several arms to be ready, in fixed order
// (`select_biased`: the first ready arm in the listed order wins) or from a
// random start (`select_random`: the order is rotated from a random arm each
// time, so no arm is favoured).
//
// An arm is polled without waiting (`poll`, which takes the result when
// there is one) and otherwise waited on through `ready`, which takes nothing.
// While no arm polls ready, every enabled arm's `ready` runs at once; the
// first to complete cancels the others and all arms are polled again. So a
// losing arm never swallows a value: channel arms leave it in the channel.
//
// Arm concept:
//   using result_type = ...;
//   bool enabled() const;
//   std::optional<result_type> poll();
//   asio::awaitable<void> ready();
#pragma once

#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/watch.hpp"

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <variant>

namespace quillfen::rt {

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
  asio::awaitable<void> ready() { return rx->ready(); }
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
  asio::awaitable<void> ready() { return rx->ready(); }
};

// A notification. A permit the wait took but the select did not use is
// handed back to the Notify when the arm goes.
struct Notified {
  using result_type = std::monostate;
  struct Held {
    Notify* notify;
    bool taken = false;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    explicit Held(Notify* n) : notify(n) {}
    ~Held() {
      if (taken) notify->notify_one();
    }
  };
  std::shared_ptr<Held> held;
  bool enabled() const { return true; }
  std::optional<std::monostate> poll() {
    if (std::exchange(held->taken, false) || held->notify->try_notified()) return std::monostate{};
    return std::nullopt;
  }
  asio::awaitable<void> ready() {
    auto h = held;
    co_await h->notify->notified();
    h->taken = true;
  }
};

// The receiver of a sender's channel closed or went.
template <class T>
struct SenderClosed {
  using result_type = std::monostate;
  const detail::SenderBase<T>* tx;
  bool enabled() const { return true; }
  std::optional<std::monostate> poll() {
    if (tx->is_closed()) return std::monostate{};
    return std::nullopt;
  }
  asio::awaitable<void> ready() { return tx->closed(); }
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
  asio::awaitable<void> ready() {
    asio::steady_timer timer(co_await asio::this_coro::executor, *at);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Any operation: started by `ready`, its result kept in the arm until a
// select takes it. Copies share the result, so keep the arm across turns
// when a result the select did not take must not be lost.
template <class T, class Factory>
struct Op {
  using result_type = T;
  struct Shared {
    Factory make;
    std::optional<T> result;
  };
  std::shared_ptr<Shared> shared;
  bool enabled() const { return true; }
  std::optional<T> poll() { return std::exchange(shared->result, std::nullopt); }
  asio::awaitable<void> ready() {
    auto s = shared;
    if (s->result) co_return;
    T v = co_await s->make();
    s->result.emplace(std::move(v));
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
  asio::awaitable<void> ready() { return arm.ready(); }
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
inline select_arms::Notified notified(Notify& n) {
  return {std::make_shared<select_arms::Notified::Held>(&n)};
}
inline select_arms::Deadline deadline(std::optional<std::chrono::steady_clock::time_point> at) { return {at}; }
// `make()` gives the asio::awaitable<T> to run.
template <class Factory>
auto op(Factory make) {
  using T = typename decltype(make())::value_type;
  using Arm = select_arms::Op<T, Factory>;
  return Arm{std::make_shared<typename Arm::Shared>(typename Arm::Shared{std::move(make), std::nullopt})};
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

std::size_t random_index(std::size_t n);

template <class Arm>
asio::awaitable<void> arm_ready(Arm& arm) {
  if (arm.enabled()) {
    co_await arm.ready();
  } else {
    // Idle until the race is over.
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  }
}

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
asio::awaitable<void> race(Tuple& arms, std::index_sequence<I...>) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  auto result = co_await ex::make_parallel_group(
                    asio::co_spawn(exec, arm_ready(std::get<I>(arms)), ex::deferred)...)
                    .async_wait(ex::wait_for_one(), asio::use_awaitable);
  auto& order = std::get<0>(result);
  std::exception_ptr errors[] = {std::get<I + 1>(result)...};
  // The first to finish decides; the others were cancelled by it.
  if (errors[order[0]]) std::rethrow_exception(errors[order[0]]);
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

template <class... Arms>
asio::awaitable<std::variant<typename Arms::result_type...>> select(bool random_start, Arms... arms) {
  static_assert(arms_in_place<Arms...>(std::index_sequence_for<Arms...>{}),
                "a named select arm stands where its name says, and a select names all its arms or none");
  using Result = std::variant<typename Arms::result_type...>;
  constexpr std::size_t n = sizeof...(Arms);
  std::tuple<Arms...> tuple(std::move(arms)...);
  auto seq = std::index_sequence_for<Arms...>{};
  for (;;) {
    std::size_t start = random_start ? random_index(n) : 0;
    std::optional<Result> out;
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t i = (start + k) % n;
      if (poll_at<Result>(tuple, i, out, seq)) co_return std::move(*out);
    }
    std::apply([&](auto&... a) { any = (a.enabled() || ...); }, tuple);
    if (!any) throw std::logic_error("select with no enabled arm");
    co_await race(tuple, seq);
  }
}

}  // namespace detail

// The first ready arm in the listed order wins. The variant's index is the
// winning arm's position.
template <class... Arms>
asio::awaitable<std::variant<typename Arms::result_type...>> select_biased(Arms... arms) {
  return detail::select(false, std::move(arms)...);
}

// Among the ready arms, the first from a randomly chosen start wins.
template <class... Arms>
asio::awaitable<std::variant<typename Arms::result_type...>> select_random(Arms... arms) {
  return detail::select(true, std::move(arms)...);
}

}  // namespace quillfen::rt
