// One async mutex per device route, keyed by the route's display text. A
// route's entry lives while someone holds its handle: whoever owns a device
// keeps one, and a route a client made up goes again with its last handle,
// so clients cannot grow a registry.
#pragma once

#include <cstddef>

#include "core/hid/route.hpp"
#include "rt/keyed_mutex.hpp"

namespace quillfen::device::route_locks {

// Keep it while waiting for or holding the lock.
using RouteLock = rt::KeyedMutexes::Handle;

// Clones share one registry. Each kind of write that must run one at a time
// per route has a registry of its own.
class RouteLocks {
 public:
  // The route's lock, shared with everyone holding a handle on it. Does not
  // wait for the lock itself.
  RouteLock lock_for(const core::hid::route::DeviceRoute& route) const { return locks_.get(route.to_string()); }
  // Someone holds a handle on the route's lock.
  bool tracks(const core::hid::route::DeviceRoute& route) const { return locks_.contains(route.to_string()); }
  // Routes whose lock someone holds a handle on.
  std::size_t size() const { return locks_.size(); }

 private:
  rt::KeyedMutexes locks_;
};

}  // namespace quillfen::device::route_locks
