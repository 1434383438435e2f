#include "rt/keyed_mutex.hpp"

#include <algorithm>
#include <utility>

namespace quillfen::rt {

KeyedMutexes::Handle KeyedMutexes::get(std::string key) const {
  std::lock_guard lock(state_->lock);
  // Entries nobody holds go first, so the map never outgrows the keys in use.
  std::erase_if(state_->entries, [](const auto& e) { return e.second.expired(); });
  auto& entry = state_->entries[std::move(key)];
  Handle mutex = entry.lock();
  if (!mutex) {
    // Not make_shared: the mutex's memory goes with its last handle, not
    // with the entry's weak reference.
    mutex = Handle(new AsyncMutex());
    entry = mutex;
  }
  return mutex;
}

bool KeyedMutexes::contains(std::string_view key) const {
  std::lock_guard lock(state_->lock);
  auto it = state_->entries.find(key);
  return it != state_->entries.end() && !it->second.expired();
}

std::size_t KeyedMutexes::size() const {
  std::lock_guard lock(state_->lock);
  return static_cast<std::size_t>(
      std::count_if(state_->entries.begin(), state_->entries.end(), [](const auto& e) { return !e.second.expired(); }));
}

}  // namespace quillfen::rt
