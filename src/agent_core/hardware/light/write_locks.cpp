#include "agent_core/hardware/light/write_locks.hpp"

#include <utility>

namespace quillfen::agent_core::hardware::light {

LightWriteLocks& LightWriteLocks::process() {
  static auto* locks = new LightWriteLocks();  // leaked: detached light workers outlive statics
  return *locks;
}

LightWriteLock LightWriteLocks::lock_for(const core::hid::route::DeviceRoute& route) const {
  std::string key = route.to_string();
  std::lock_guard lock(state_->lock);
  auto [it, inserted] = state_->locks.try_emplace(std::move(key));
  if (inserted) it->second = std::make_shared<rt::AsyncMutex>();
  return it->second;
}

}  // namespace quillfen::agent_core::hardware::light
