// What a backend reported, for tests that wait for a value to arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <thread>

#include "hook/linux/foreground.hpp"
#include "hook/linux/stop_pipe.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::test {

class Reports {
 public:
  linux::foreground::Report report() {
    return [this](std::optional<std::string> v) {
      std::lock_guard lock(mutex_);
      values_.push_back(std::move(v));
      cv_.notify_all();
    };
  }
  // Waits until a report after the first `from` ones equals `want`.
  bool wait_for(const std::optional<std::string>& want, std::size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      for (std::size_t i = from; i < values_.size(); ++i)
        if (values_[i] == want) return true;
      return false;
    });
  }
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  std::vector<std::optional<std::string>> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::optional<std::string>> values_;
};

// A backend's observe on its own thread, stopped the way the observer
// stops it; what it reported and what it handed back.
struct Observing {
  explicit Observing(std::unique_ptr<linux::foreground::ForegroundBackend> backend) {
    auto pipe = linux::new_stop_pipe();
    stop_write = std::move(pipe->write);
    thread = std::thread([this, b = std::move(backend), read = std::move(pipe->read)]() mutable {
      auto* raw = b.get();
      returned = raw->observe(std::move(b), linux::foreground::StopSignal(state, std::move(read)), reports.report());
    });
  }
  ~Observing() { stop(); }
  void stop() {
    if (!thread.joinable()) return;
    state->fire();
    linux::signal_stop_pipe(stop_write.get());
    thread.join();
  }
  std::shared_ptr<linux::foreground::StopState> state =
      std::make_shared<linux::foreground::StopState>(std::chrono::milliseconds(50));
  core::UniqueFd stop_write;
  Reports reports;
  std::unique_ptr<linux::foreground::ForegroundBackend> returned;
  std::thread thread;
};

// Waits until an event whose message starts with `prefix` has been logged.
inline bool wait_for_log(const log::ScopedCapture& capture, std::string_view prefix,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : capture.events())
      if (e.message.starts_with(prefix)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

inline std::size_t count_prefix(const log::ScopedCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message.starts_with(prefix);
  return n;
}

}  // namespace quillfen::hook::test
