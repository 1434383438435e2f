// One light write lock per light route, so a background re-apply and a
// client's light write never interleave their command sequences on one
// light. Held across the whole state; taken before any device-level lock.
#pragma once

#include "agent_core/hardware/route_turns.hpp"

namespace quillfen::agent_core::hardware::light {

using LightWriteLock = RouteTurn;

// Clones share one registry; `process()` is the agent's.
class LightWriteLocks {
 public:
  static LightWriteLocks& process();

  // The route's lock, created on first request and kept for good. Does not
  // wait for the lock itself.
  LightWriteLock lock_for(const core::hid::route::DeviceRoute& route) const { return locks_.turn_for(route); }

 private:
  RouteTurns locks_;
};

}  // namespace quillfen::agent_core::hardware::light
