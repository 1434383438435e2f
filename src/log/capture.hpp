// A sink that keeps events in memory, for tests. While a ScopedCapture lives
// it is the only output and every event passes (TRACE included) unless a
// filter is given.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace quillfen::log {

class CaptureSink final : public Sink {
 public:
  void write(const Event& event) override;
  std::vector<Event> events() const;
  // Events with this message (and target, when given).
  std::vector<Event> find(std::string_view message, std::string_view target = {}) const;
  std::size_t count(std::string_view message, std::string_view target = {}) const;
  // Waits until `n` such events were written, at most `limit`; false when
  // they did not come. Two argument orders, one wait.
  bool wait_for(std::string_view message, std::string_view target = {}, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_for(std::string_view message, std::string_view target, std::chrono::milliseconds limit,
                std::size_t n = 1) const;
  void clear();

 private:
  std::size_t count_locked(std::string_view message, std::string_view target) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable written_;
  std::vector<Event> events_;
};

class ScopedCapture {
 public:
  ScopedCapture();
  explicit ScopedCapture(Filter filter);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  CaptureSink& sink() noexcept { return *sink_; }
  std::vector<Event> events() const { return sink_->events(); }
  std::vector<Event> find(std::string_view message, std::string_view target = {}) const {
    return sink_->find(message, target);
  }
  std::size_t count(std::string_view message, std::string_view target = {}) const {
    return sink_->count(message, target);
  }
  bool wait_for(std::string_view message, std::string_view target = {}, std::size_t n = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return sink_->wait_for(message, target, n, limit);
  }
  bool wait_for(std::string_view message, std::string_view target, std::chrono::milliseconds limit,
                std::size_t n = 1) const {
    return sink_->wait_for(message, target, n, limit);
  }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace quillfen::log
