#include "agent_core/hardware/light/write_locks.hpp"

namespace quillfen::agent_core::hardware::light {

LightWriteLocks& LightWriteLocks::process() {
  static LightWriteLocks locks;
  return locks;
}

}  // namespace quillfen::agent_core::hardware::light
