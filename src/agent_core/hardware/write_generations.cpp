#include "agent_core/hardware/write_generations.hpp"

#include <utility>

namespace quillfen::agent_core::hardware {

WriteGeneration WriteGenerations::begin(const core::hid::route::DeviceRoute& route) const {
  std::string key = route.to_string();
  std::lock_guard lock(state_->lock);
  auto [it, inserted] = state_->slots.try_emplace(std::move(key));
  if (inserted) it->second = std::make_shared<WriteGenerationSlot>();
  std::shared_ptr<WriteGenerationSlot> slot = it->second;
  const std::uint64_t number = slot->latest.fetch_add(1) + 1;
  return WriteGeneration{std::move(slot), number};
}

}  // namespace quillfen::agent_core::hardware
