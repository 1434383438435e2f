#pragma once
// Runs one awaitable to completion on a fresh io_context, with a generous
// bound so a hang fails the test instead of stalling it.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quillfen::async_hid::testing {

template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> awaitable,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !error && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (error) std::rethrow_exception(error);
  if (!result) throw std::runtime_error("awaitable did not complete in time");
  return std::move(*result);
}

}  // namespace quillfen::async_hid::testing
