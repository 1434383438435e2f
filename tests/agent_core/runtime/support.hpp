// Shared pieces of the input runtime tests: waiting for log events and an
// effects recorder that stands in for the executor and the held-key table.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent_core/runtime/button.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::runtime::test {

using namespace std::chrono_literals;
inline constexpr auto kGenerous = 30s;

inline bool wait_for_log(const log::ScopedCapture& logs, std::string_view message, std::size_t count = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (logs.count(message) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

inline std::string chord_text(const std::optional<core::binding::KeyChord>& c) {
  return c ? core::binding::chord_label(c->modifiers, c->usage) : "-";
}

// Records what the worker asks for, as lines: "run Copy", "run Copy @dev"
// (with a device key), "held - -> Ctrl+C". One action kind can be gated: its
// run blocks until `open`.
class Recorder final : public button::LifecycleEffects {
 public:
  ~Recorder() override { gone_->set_value(); }

  void execute(const core::binding::Action& action, std::optional<std::string_view> key,
               const CapturedTarget&) override {
    std::unique_lock lock(mutex_);
    calls_.push_back(key ? fmt::format("run {} @{}", action, *key) : fmt::format("run {}", action));
    cv_.notify_all();
    if (gate_ == action.kind()) cv_.wait(lock, [&] { return open_; });
  }
  TargetVerdict recheck(const CapturedTarget&, const core::binding::Action&) override {
    std::lock_guard lock(mutex_);
    return verdict_;
  }
  void update_held(std::optional<core::binding::KeyChord> previous,
                   std::optional<core::binding::KeyChord> next) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("held {} -> {}", chord_text(previous), chord_text(next)));
    cv_.notify_all();
  }

  void gate(core::binding::ActionKind kind) {
    std::lock_guard lock(mutex_);
    gate_ = kind;
    open_ = false;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void set_verdict(TargetVerdict v) {
    std::lock_guard lock(mutex_);
    verdict_ = v;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` calls are recorded.
  bool wait_calls(std::size_t n) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return calls_.size() >= n; });
  }
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& pred) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kGenerous, [&] { return pred(calls_); });
  }
  // Completes once the recorder is destroyed: the worker let go of it.
  std::shared_future<void> gone() const { return gone_future_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::optional<core::binding::ActionKind> gate_;
  bool open_ = true;
  TargetVerdict verdict_ = TargetVerdict::proceed();
  std::shared_ptr<std::promise<void>> gone_ = std::make_shared<std::promise<void>>();
  std::shared_future<void> gone_future_ = gone_->get_future().share();
};

}  // namespace quillfen::agent_core::runtime::test
