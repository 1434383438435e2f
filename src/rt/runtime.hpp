// The multi-threaded runtime: one io_context run by a small pool of named
// threads. Each spawned task gets its own strand, so the branches of a race
// inside one task never run at the same time.
#pragma once

#include "rt/thread.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace quillfen::rt {

class Runtime {
 public:
  // Threads used when none are asked for.
  static constexpr std::size_t kDefaultThreads = 2;

  // Starts `threads` workers named "<name>-<n>"; the OS error when a thread
  // cannot be created (the ones started are stopped again).
  static std::expected<std::unique_ptr<Runtime>, std::error_code> start(std::size_t threads = kDefaultThreads,
                                                                        std::string name = "quillfen-worker");

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the context and joins the workers; pending tasks are dropped.
  ~Runtime();

  asio::io_context& context() noexcept { return ctx_; }
  // A new strand on the context, for a task of its own.
  asio::any_io_executor make_executor() { return asio::make_strand(ctx_); }

  // Starts a detached task on its own strand; an exception escaping it is
  // reported as a panic.
  void spawn(asio::awaitable<void> task);

  // Runs `task` on its own strand and blocks the calling (plain) thread until
  // it completes; gives its result or rethrows its exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(make_executor(), std::move(task), asio::use_future).get();
  }

  // Stops the context and joins the workers. Idempotent. Never call it from
  // a worker.
  void shutdown() noexcept;

  std::size_t thread_count() const noexcept { return workers_.size(); }

 private:
  Runtime() : work_(asio::make_work_guard(ctx_)) {}

  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<Thread> workers_;
};

}  // namespace quillfen::rt
