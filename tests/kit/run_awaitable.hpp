#pragma once
// Runs one awaitable to completion on a fresh io_context, with a generous
// bound so a hang fails the test instead of stalling it.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quillfen::kit {

namespace detail {

template <class T>
struct AwaitResult {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
};

// A free coroutine, not a capturing lambda: the result needs no default
// constructor, and nothing dangles if the caller gives up first.
template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> awaitable, std::shared_ptr<AwaitResult<T>> out) {
  out->value.emplace(co_await std::move(awaitable));
}

}  // namespace detail

template <class T>
T run_awaitable(asio::io_context& io, asio::awaitable<T> awaitable,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto out = std::make_shared<detail::AwaitResult<T>>();
  asio::co_spawn(io, detail::store_result(std::move(awaitable), out), [out](std::exception_ptr e) {
    out->error = e;
    out->done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out->done && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  if (out->error) std::rethrow_exception(out->error);
  if (!out->done) throw std::runtime_error("awaitable did not complete in time");
  return std::move(*out->value);
}

}  // namespace quillfen::kit
