#include "agent_core/watchers/gesture/session_table.hpp"

namespace quillfen::agent_core::watchers::gesture {

const orchestrator::CapturePlanEntry* CaptureSessionEntry::plan_entry() const noexcept {
  if (const auto* a = std::get_if<session_state::Active>(&state)) return &a->plan_entry;
  if (const auto* s = std::get_if<session_state::Stopping>(&state)) return &s->plan_entry;
  return nullptr;
}

orchestrator::CapturePlanEntry* CaptureSessionEntry::plan_entry() noexcept {
  return const_cast<orchestrator::CapturePlanEntry*>(std::as_const(*this).plan_entry());
}

bool begin_stop(CaptureSessionEntry& entry) {
  auto* active = std::get_if<session_state::Active>(&entry.state);
  if (!active) return false;
  session_state::Stopping stopping{std::move(active->stop), std::move(active->plan_entry)};
  // A session already gone has no receiver left; that is the same end.
  stopping.stop.send(std::monostate{});
  entry.state = std::move(stopping);
  return true;
}

}  // namespace quillfen::agent_core::watchers::gesture
