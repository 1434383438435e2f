/*
 * Turns thumb-wheel units into a scroll distance or a number of action runs. A caller feeds the
 * counters returned by count_runs into the next call, since nothing is remembered here.
 */
#include "agent_core/watchers/gesture/thumb_wheel.hpp"

#include <algorithm>

namespace quillfen::agent_core::watchers::gesture::thumb_wheel {

using core::binding::ActionKind;

double scroll_amount(std::uint8_t sensitivity, std::uint16_t resolution_a, std::uint16_t resolution_b,
                     std::uint32_t units) {
  const double ratio = resolution_a != 0 && resolution_b != 0
                           ? static_cast<double>(resolution_a) / static_cast<double>(resolution_b)
                           : 1.0;
  return (static_cast<double>(sensitivity) / kNeutralSensitivity) * ratio * static_cast<double>(units);
}

std::uint32_t units_per_run(std::uint8_t sensitivity) {
  // Sensitivity 26 gives 28 - 26 = 2; the branch also keeps the unsigned subtraction from wrapping
  // above 28.
  return sensitivity <= kMaxMultiUnitSensitivity ? kUnitsPerRunAtZero - sensitivity : 1u;
}

Runs count_runs(const std::optional<Counters>& kept, ActionKind kind, std::uint8_t sensitivity, std::uint32_t units,
                Clock::time_point now, Windows windows) {
  const std::uint32_t threshold = units_per_run(sensitivity);
  std::optional<Clock::time_point> last_fire;
  std::uint32_t accumulated = 0;
  if (kept) {
    last_fire = kept->last_fire;
    // Stale units are dropped, but last_fire is kept, so the repeat limit still holds.
    if (now - kept->last_turn <= windows.accumulate) accumulated = kept->accumulated;
  }

  std::uint32_t runs = 0;
  if (kind == ActionKind::VolumeUp || kind == ActionKind::VolumeDown) {
    accumulated += units;
    runs = std::min(accumulated / threshold, kMaxVolumeRuns);
    // With threshold 14, 10 kept units plus 20 new ones give 2 runs and leave 2. Whole runs beyond
    // the cap are lost here too.
    accumulated %= threshold;
  } else if (!(last_fire && now - *last_fire < windows.repeat)) {
    accumulated += units;
    if (accumulated >= threshold) {
      // Any excess is dropped: 40 units at threshold 14 still give one run.
      accumulated = 0;
      runs = 1;
    }
  }
  return Runs{runs, accumulated, runs > 0 ? std::optional(now) : last_fire};
}

}  // namespace quillfen::agent_core::watchers::gesture::thumb_wheel
