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
