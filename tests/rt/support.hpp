// Small harness for driving coroutines step by step in rt tests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillfen::rt::test {

// Runs every handler that is ready now (and those they make ready).
inline void drain(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

// A spawned coroutine whose outcome the test inspects, and which it can cancel.
template <class T>
class Task {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  bool done() const { return s_->done; }
  bool aborted() const {
    if (!s_->error) return false;
    try {
      std::rethrow_exception(s_->error);
    } catch (const asio::system_error& e) {
      return e.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
  bool succeeded() const { return s_->done && !s_->error; }
  Value& value() { return *s_->value; }
  std::exception_ptr error() const { return s_->error; }
  void cancel(asio::cancellation_type type = asio::cancellation_type::terminal) { s_->signal.emit(type); }

  template <class U>
  friend Task<U> spawn(const asio::any_io_executor& ex, asio::awaitable<U> a);

 private:
  struct Shared {
    bool done = false;
    std::exception_ptr error;
    std::optional<Value> value;
    asio::cancellation_signal signal;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

template <class T>
Task<T> spawn(const asio::any_io_executor& ex, asio::awaitable<T> a) {
  Task<T> t;
  auto s = t.s_;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(a),
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e) {
                     s->done = true;
                     s->error = e;
                     if (!e) s->value.emplace();
                   }));
  } else {
    asio::co_spawn(ex, std::move(a),
                   asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr e, T v) {
                     s->done = true;
                     s->error = e;
                     if (!e) s->value.emplace(std::move(v));
                   }));
  }
  return t;
}

// Runs `a` to completion on a fresh context and gives its result.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ctx;
  auto t = spawn(ctx.get_executor(), std::move(a));
  ctx.run();
  if (t.error()) std::rethrow_exception(t.error());
  if constexpr (!std::is_void_v<T>) return std::move(t.value());
}

// A deadline for waits that should end long before it.
inline constexpr std::chrono::seconds kGenerous{30};

}  // namespace quillfen::rt::test
