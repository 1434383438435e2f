// join_all: runs awaitables side by side on the caller's executor and
// resumes once every one has finished, with the results in input order.
// Cancelling the join cancels each child and completes only once all have
// unwound. A child that throws does not end the others: its exception is
// handed to `on_throw`, whose value takes the child's place.
//
// The children and the join share one executor and must not run on two
// threads at once (a single-threaded runtime, or a strand).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace quillfen::rt {

namespace detail {

template <class T>
struct JoinState {
  explicit JoinState(asio::any_io_executor exec, std::size_t n)
      : results(n), signals(n), wake(exec, asio::steady_timer::time_point::max()), remaining(n) {}
  std::vector<std::optional<T>> results;
  std::vector<asio::cancellation_signal> signals;
  asio::steady_timer wake;
  std::size_t remaining;
};

template <class T>
asio::awaitable<void> join_child(asio::awaitable<T> child, std::shared_ptr<JoinState<T>> state, std::size_t i,
                                 std::function<T(std::size_t, std::exception_ptr)> on_throw) {
  try {
    state->results[i].emplace(co_await std::move(child));
  } catch (...) {
    state->results[i].emplace(on_throw(i, std::current_exception()));
  }
}

}  // namespace detail

template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> children,
                                         std::function<T(std::size_t, std::exception_ptr)> on_throw) {
  auto exec = co_await asio::this_coro::executor;
  const std::size_t n = children.size();
  auto state = std::make_shared<detail::JoinState<T>>(exec, n);
  for (std::size_t i = 0; i < n; ++i) {
    asio::co_spawn(exec, detail::join_child<T>(std::move(children[i]), state, i, on_throw),
                   asio::bind_cancellation_slot(state->signals[i].slot(), [state](std::exception_ptr) {
                     if (--state->remaining == 0) state->wake.cancel();
                   }));
  }
  bool cancelled = false;
  co_await asio::this_coro::throw_if_cancelled(false);
  while (state->remaining != 0) {
    std::error_code ec;
    co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->remaining != 0 && !cancelled) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        // Cancel every child, then wait, uncancellable, for all to unwind.
        cancelled = true;
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        for (auto& s : state->signals) s.emit(asio::cancellation_type::all);
      }
    }
  }
  if (cancelled) throw std::system_error(asio::error::operation_aborted);
  std::vector<T> out;
  out.reserve(n);
  for (auto& r : state->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace quillfen::rt
