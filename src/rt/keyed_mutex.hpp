// KeyedMutexes: one AsyncMutex per key, for as long as someone holds a
// handle on it. An entry whose handles are all gone leaves the map, so keys
// that come from outside (a client's route text) cannot grow it; a key
// someone must keep, they keep by holding its handle.
#pragma once

#include "rt/mutex.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillfen::rt {

// Clones share one registry.
class KeyedMutexes {
 public:
  // Hold it for as long as you wait for or hold the lock: once every handle
  // of a key is gone, the key gets a fresh mutex.
  using Handle = std::shared_ptr<AsyncMutex>;

  KeyedMutexes() : state_(std::make_shared<State>()) {}

  // The key's mutex; never waits for it.
  Handle get(std::string key) const;
  // Someone holds a handle on the key's mutex.
  bool contains(std::string_view key) const;
  // Keys whose mutex someone holds a handle on.
  std::size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct State {
    mutable std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<AsyncMutex>, Hash, std::equal_to<>> entries;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::rt
