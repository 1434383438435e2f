/*
 * Starts threads whose body runs inside a catch-all, so an escaping exception is logged as a panic
 * instead of ending the process. Before the body, the new thread stores its full name in
 * thread-local storage and gives the kernel a shortened one. The returned handle joins when
 * destroyed or assigned over.
 */
#include "rt/thread.hpp"

#include "log/exception.hpp"
#include "log/log.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <exception>
#include <system_error>

namespace quillfen::rt {

namespace {
thread_local std::string current_name;
}

std::string kernel_thread_name(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // Steps back while the first dropped byte is a continuation byte: a two-byte character at
  // offsets 14 and 15 moves the cut to 14.
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string_view this_thread_name() noexcept { return current_name; }

void report_thread_panic(std::string_view thread, std::exception_ptr error) noexcept {
  try {
    const std::string what = log::exception_text(error);
    log::report_panic(thread.empty() ? what : fmt::format("thread '{}' panicked: {}", thread, what));
  } catch (...) {
    log::report_panic("thread panicked");
  }
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // Ends the old thread first: move-assigning over a joinable std::thread calls std::terminate.
    finish();
    name_ = std::move(o.name_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

Thread::~Thread() { finish(); }

void Thread::finish() noexcept {
  if (!thread_.joinable()) return;
  try {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  } catch (...) {
  }
}

void Thread::join() { thread_.join(); }
void Thread::detach() { thread_.detach(); }

std::expected<Thread, std::error_code> spawn_thread(std::string name, std::move_only_function<void()> body) {
  try {
    // The thread captures its own copy of `name`, since the handle takes the original.
    std::thread t([name, body = std::move(body)]() mutable {
      current_name = name;
      std::string kernel = kernel_thread_name(name);
      if (!kernel.empty()) pthread_setname_np(pthread_self(), kernel.c_str());
      try {
        body();
      } catch (...) {
        report_thread_panic(name, std::current_exception());
      }
    });
    return Thread(std::move(name), std::move(t));
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
}

}  // namespace quillfen::rt
