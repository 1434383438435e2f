// One light write lock per light route, so a background re-apply and a
// client's light write never interleave their command sequences on one
// light. Held across the whole state; taken before any device-level lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/hid/route.hpp"
#include "rt/mutex.hpp"

namespace quillfen::agent_core::hardware::light {

using LightWriteLock = std::shared_ptr<rt::AsyncMutex>;

// Clones share one registry; `process()` is the agent's.
class LightWriteLocks {
 public:
  LightWriteLocks() : state_(std::make_shared<State>()) {}
  static LightWriteLocks& process();

  // The route's lock, created on first request and kept for good. Does not
  // wait for the lock itself.
  LightWriteLock lock_for(const core::hid::route::DeviceRoute& route) const;

 private:
  struct State {
    std::mutex lock;
    std::unordered_map<std::string, LightWriteLock> locks;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::hardware::light
