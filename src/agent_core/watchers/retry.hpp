// The retry wait of the device watchers: an optional deadline beside their
// other sources in a select. An absent deadline never fires, so a retry that
// is not scheduled stays silent; a past one fires at the first poll.
#pragma once

#include <chrono>
#include <optional>

#include "rt/select.hpp"

namespace quillfen::agent_core::watchers::retry {

// Re-arm and retry delay of the device watchers: fixed, no back-off.
inline constexpr std::chrono::seconds kRetryDelay{1};
// How long a watcher's stop waits for owed restorations before it gives
// them up.
inline constexpr std::chrono::seconds kStopRestoreBudget{10};

inline auto wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  return rt::deadline(deadline);
}

}  // namespace quillfen::agent_core::watchers::retry
