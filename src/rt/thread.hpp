// Named threads. A plain thread runs a function; a runtime thread owns an
// io_context and runs a coroutine on it (a single-threaded runtime). Both
// catch whatever escapes the body and report it as a panic.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quillfen::rt {

// The kernel keeps 15 bytes of a thread name; this cuts there, without
// splitting a UTF-8 sequence.
std::string kernel_thread_name(std::string_view name);

// The full name given to the calling thread by `spawn_thread`, or empty.
std::string_view this_thread_name() noexcept;

// Logs the escaped exception as a panic of the named thread. For catch-alls.
void report_thread_panic(std::string_view thread, std::exception_ptr error) noexcept;

// A joinable thread. Destroying it joins, except from the thread itself
// (which would deadlock): then it detaches.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& o) noexcept;
  ~Thread();

  bool joinable() const noexcept { return thread_.joinable(); }
  void join();
  void detach();
  std::thread::id id() const noexcept { return thread_.get_id(); }
  const std::string& name() const noexcept { return name_; }

 private:
  friend std::expected<Thread, std::error_code> spawn_thread(std::string name, std::move_only_function<void()> body);
  Thread(std::string name, std::thread t) : name_(std::move(name)), thread_(std::move(t)) {}
  void finish() noexcept;

  std::string name_;
  std::thread thread_;
};

// Starts a plain thread named `name` running `body`; the OS error when no
// thread can be created.
std::expected<Thread, std::error_code> spawn_thread(std::string name, std::move_only_function<void()> body);

// Starts a thread named `name` with its own io_context and runs `main()`
// (called on that thread, returning asio::awaitable<void>) on it until main
// completes; tasks main left behind are then dropped with the context.
template <class F>
std::expected<Thread, std::error_code> spawn_runtime_thread(std::string name, F main) {
  return spawn_thread(name, [name, main = std::move(main)]() mutable {
    asio::io_context ctx(1);
    asio::co_spawn(ctx, main(), [&ctx, &name](std::exception_ptr e) {
      if (e) report_thread_panic(name, e);
      ctx.stop();
    });
    ctx.run();
  });
}

}  // namespace quillfen::rt
