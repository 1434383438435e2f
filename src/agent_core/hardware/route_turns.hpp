// Per-route turns: one shared async mutex per route display text, created on
// first request and kept for good, so that one kind of write to one device
// runs one at a time while other routes proceed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/hid/route.hpp"
#include "rt/mutex.hpp"

namespace quillfen::agent_core::hardware {

using RouteTurn = std::shared_ptr<rt::AsyncMutex>;

// Clones share one registry.
class RouteTurns {
 public:
  RouteTurns() : state_(std::make_shared<State>()) {}

  // The route's turn; never waits for it.
  RouteTurn turn_for(const core::hid::route::DeviceRoute& route) const;

 private:
  struct State {
    std::mutex lock;
    std::unordered_map<std::string, RouteTurn> turns;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::hardware
