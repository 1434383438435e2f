// with_timeout: races an operation against a timer; the loser is cancelled.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quillfen::rt {

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}

// Where the race runs: the caller's executor when it already runs one
// handler at a time, else a strand over it. On a bare multi-threaded
// executor the timer could complete on one thread while the operation runs
// on another, and Asio hands a cancellation to the operation on the thread
// that emits it: the operation would miss it, or be cancelled while it is
// between two waits.
inline asio::any_io_executor race_executor(const asio::any_io_executor& exec) {
  // By type: this Asio's `target<T>()` casts without checking.
  const std::type_info& type = exec.target_type();
  if (type == typeid(asio::strand<asio::io_context::executor_type>) ||
      type == typeid(asio::strand<asio::any_io_executor>)) {
    return exec;
  }
  return asio::make_strand(exec);
}

// A deferred operation that names its executor, so that the parallel group
// delivers every cancellation it forwards (a caller's too) through that
// executor instead of on the emitting thread.
template <class Op>
struct OnExecutor {
  using executor_type = asio::any_io_executor;
  Op op;
  executor_type executor;
  executor_type get_executor() const noexcept { return executor; }
  template <class Handler>
  decltype(auto) operator()(Handler&& handler) && {
    return std::move(op)(std::forward<Handler>(handler));
  }
};

template <class Op>
OnExecutor<std::decay_t<Op>> on_executor(const asio::any_io_executor& exec, Op&& op) {
  return {std::forward<Op>(op), exec};
}

}  // namespace detail

// The operation's result, or none when `timeout` passed first; the operation
// is then cancelled, and this completes once it has unwound. A result the
// operation produced anyway is never dropped. The operation's exceptions
// propagate (unlike with `||`, where a failed operation does not win).
// The operation runs on the caller's strand, or on a strand of its own over
// the caller's executor when that is not one.
template <class Rep, class Period, class T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                               asio::awaitable<T> op) {
  namespace ex = asio::experimental;
  const auto exec = detail::race_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(exec, std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  auto [order, error, value, timer_ec] =
      co_await ex::make_parallel_group(
          detail::on_executor(exec, asio::co_spawn(exec, detail::optional_result(std::move(op)), ex::deferred)),
          detail::on_executor(exec, timer.async_wait(ex::deferred)))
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
  const auto exec = detail::race_executor(co_await asio::this_coro::executor);
  asio::steady_timer timer(exec, std::chrono::ceil<std::chrono::steady_clock::duration>(timeout));
  auto [order, error, timer_ec] =
      co_await ex::make_parallel_group(detail::on_executor(exec, asio::co_spawn(exec, std::move(op), ex::deferred)),
                                       detail::on_executor(exec, timer.async_wait(ex::deferred)))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!error) co_return true;
  if (order[0] == 1 && !timer_ec) co_return false;
  std::rethrow_exception(error);
}

}  // namespace quillfen::rt
