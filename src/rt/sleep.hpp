// Sleeps: a coroutine's, on its own executor, and a plain thread's that a
// stop request cuts short.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace quillfen::rt {

// Suspends the calling coroutine for `d`; cancellable like any Asio wait.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Suspends the calling coroutine until `at`.
inline asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

// Blocks the calling thread for `d`, or until stop is requested.
inline void sleep_for(std::chrono::steady_clock::duration d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

}  // namespace quillfen::rt
