/*
 * Keeps a set of seen states per subject under one mutex, so when two threads bring the same new
 * state at once, just one of them gets `first`.
 */
#include "log/repeat.hpp"

namespace quillfen::log {

Level RepeatGate::level(std::string_view subject, std::string_view state, Level first) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(subject);
  if (it == seen_.end()) it = seen_.emplace(std::string(subject), std::set<std::string, std::less<>>{}).first;
  if (it->second.contains(state)) return Level::Debug;
  it->second.emplace(state);
  return first;
}

void RepeatGate::forget(std::string_view subject) {
  std::lock_guard lock(mutex_);
  if (auto it = seen_.find(subject); it != seen_.end()) seen_.erase(it);
}

}  // namespace quillfen::log
