// One light write lock per light route, so a background re-apply and a
// client's light write never interleave their command sequences on one
// light. Held across the whole state; taken before any device-level lock.
//
// A route's entry lives while someone holds its lock handle: a light's
// re-apply worker holds its own for good, and a route a client names goes
// again with the client's last handle, so clients cannot grow the registry.
#pragma once

#include <cstddef>

#include "core/hid/route.hpp"
#include "rt/keyed_mutex.hpp"

namespace quillfen::agent_core::hardware::light {

// Keep it while waiting for or holding the lock.
using LightWriteLock = rt::KeyedMutexes::Handle;

// Clones share one registry; `process()` is the agent's.
class LightWriteLocks {
 public:
  static LightWriteLocks& process();

  // The route's lock, shared with everyone holding a handle on it. Does not
  // wait for the lock itself.
  LightWriteLock lock_for(const core::hid::route::DeviceRoute& route) const { return locks_.get(route.to_string()); }
  // Someone holds a handle on the route's lock.
  bool tracks(const core::hid::route::DeviceRoute& route) const { return locks_.contains(route.to_string()); }
  // Routes whose lock someone holds a handle on.
  std::size_t size() const { return locks_.size(); }

 private:
  rt::KeyedMutexes locks_;
};

}  // namespace quillfen::agent_core::hardware::light
