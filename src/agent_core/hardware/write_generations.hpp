// Per-route write generations: each background write of a kind draws the
// next number for its route, so a write can tell whether a newer one was
// asked for after it and step aside. Keyed by the route's display text;
// entries live as long as the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/hid/route.hpp"
#include "rt/mutex.hpp"

namespace quillfen::agent_core::hardware {

struct WriteGenerationSlot {
  // The newest generation drawn; 0 before the first.
  std::atomic<std::uint64_t> latest{0};
  // A route's writes of this kind reach the device one at a time.
  rt::AsyncMutex turn;
};

// One drawn generation and the slot it belongs to.
struct WriteGeneration {
  std::shared_ptr<WriteGenerationSlot> slot;
  std::uint64_t number = 0;

  // No newer generation has been drawn for the route.
  bool is_current() const noexcept { return slot->latest.load() == number; }
};

// Clones share one registry.
class WriteGenerations {
 public:
  WriteGenerations() : state_(std::make_shared<State>()) {}

  WriteGeneration begin(const core::hid::route::DeviceRoute& route) const;

 private:
  struct State {
    std::mutex lock;
    std::unordered_map<std::string, std::shared_ptr<WriteGenerationSlot>> slots;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::hardware
