/*
 * Looks up or creates the mutex of a route under a brief registry lock; equal route text gives
 * back the same pointer.
 */
#include "agent_core/hardware/route_turns.hpp"

#include <utility>

namespace quillfen::agent_core::hardware {

RouteTurn RouteTurns::turn_for(const core::hid::route::DeviceRoute& route) const {
  std::string key = route.to_string();
  std::lock_guard lock(state_->lock);
  auto [it, inserted] = state_->turns.try_emplace(std::move(key));
  if (inserted) it->second = std::make_shared<rt::AsyncMutex>();
  return it->second;
}

}  // namespace quillfen::agent_core::hardware
