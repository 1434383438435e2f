// with_timeout: races an operation against a timer; the loser is cancelled.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace quillfen::rt {

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

}  // namespace detail

// The operation's result, or none when `timeout` passed first; the operation
// is then cancelled, and this completes once it has unwound. A result the
// operation produced anyway is never dropped. The operation's exceptions
// propagate (unlike with `||`, where a failed operation does not win).
template <class Rep, class Period, class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                               asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec, std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  auto [order, error, value, timer_ec] =
      co_await ex::make_parallel_group(
          asio::co_spawn(exec, detail::optional_result(std::move(op)), ex::deferred),
          timer.async_wait(ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!error) co_return std::move(value);
  if (order[0] == 1 && !timer_ec) co_return std::nullopt;
  std::rethrow_exception(error);
}

// True when the operation finished in time; false on timeout (it is then
// cancelled).
template <class Rep, class Period>
asio::awaitable<bool> with_timeout(std::chrono::duration<Rep, Period> timeout, asio::awaitable<void> op) {
  namespace ex = asio::experimental;
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec, std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  auto [order, error, timer_ec] =
      co_await ex::make_parallel_group(asio::co_spawn(exec, std::move(op), ex::deferred),
                                       timer.async_wait(ex::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!error) co_return true;
  if (order[0] == 1 && !timer_ec) co_return false;
  std::rethrow_exception(error);
}

}  // namespace quillfen::rt
