#include "agent_core/hardware/light/write_locks.hpp"

namespace quillfen::agent_core::hardware::light {

LightWriteLocks& LightWriteLocks::process() {
  static auto* locks = new LightWriteLocks();  // leaked: detached light workers outlive statics
  return *locks;
}

}  // namespace quillfen::agent_core::hardware::light
