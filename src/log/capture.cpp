/*
 * Keeps events in memory behind one mutex and lets a caller wait until enough matching ones have
 * arrived. ScopedCapture makes such a sink the sole output of a new process-wide subscriber and
 * puts the former one back when it ends. The replaced subscribers form a stack held per thread, so
 * captures must end in reverse order, each on the thread that began it.
 */
#include "log/capture.hpp"

#include "log/subscriber.hpp"

namespace quillfen::log {

void CaptureSink::write(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  // Wakes every waiter, since each may be counting a different message; the mutex is already
  // released, so they can take it at once.
  written_.notify_all();
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.message == message && (target.empty() || e.target == target)) out.push_back(e);
  }
  return out;
}

std::size_t CaptureSink::count(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  return count_locked(message, target);
}

// The caller must hold `mutex_`. The predicate in `wait_for` already does, and calling `count`
// there would lock the mutex twice.
std::size_t CaptureSink::count_locked(std::string_view message, std::string_view target) const {
  std::size_t n = 0;
  for (const auto& e : events_) {
    if (e.message == message && (target.empty() || e.target == target)) ++n;
  }
  return n;
}

bool CaptureSink::wait_for(std::string_view message, std::string_view target, std::size_t n,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Events captured before the call count too, so one that arrives early is not missed.
  return written_.wait_for(lock, limit, [&] { return count_locked(message, target) >= n; });
}

bool CaptureSink::wait_for(std::string_view message, std::string_view target, std::chrono::milliseconds limit,
                           std::size_t n) const {
  return wait_for(message, target, n, limit);
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

namespace {
// The subscriber each capture replaced, restored when it ends. Captures nest.
thread_local std::vector<std::shared_ptr<const Subscriber>> g_saved;
}  // namespace

ScopedCapture::ScopedCapture() : ScopedCapture(Filter({Filter::Directive{{}, Level::Trace}})) {}

ScopedCapture::ScopedCapture(Filter filter) : sink_(std::make_shared<CaptureSink>()) {
  g_saved.push_back(replace_subscriber(
      std::make_shared<const Subscriber>(Subscriber{std::move(filter), {sink_}})));
}

ScopedCapture::~ScopedCapture() {
  // Must run before the pop, which drops the saved reference.
  replace_subscriber(g_saved.back());
  g_saved.pop_back();
}

}  // namespace quillfen::log
