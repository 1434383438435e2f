// The arithmetic of thumb-wheel turns: how far a turn scrolls, and how the
// turns toward a bound action add up to runs of it. Keeps no state: the
// dispatch holds each direction's counters and passes them in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/binding/action.hpp"

namespace quillfen::agent_core::watchers::gesture::thumb_wheel {

using Clock = std::chrono::steady_clock;

// The sensitivity at which a turn scrolls as far as the wheel reports.
inline constexpr double kNeutralSensitivity = 14.0;
// The units one run takes at sensitivity 0; each step of sensitivity takes
// one off, so the neutral sensitivity takes 14.
inline constexpr std::uint32_t kUnitsPerRunAtZero = 28;
// The highest sensitivity whose runs still take more than one unit; above
// it every unit is a run.
inline constexpr std::uint32_t kMaxMultiUnitSensitivity = kUnitsPerRunAtZero - 2;
// The most volume steps one turn gives; the rest of its units are lost.
inline constexpr std::uint32_t kMaxVolumeRuns = 20;

// The lines a turn of `units` scrolls: the sensitivity against the neutral
// one, times the resolution ratio a / b (1 when either is 0), times the
// units.
double scroll_amount(std::uint8_t sensitivity, std::uint16_t resolution_a, std::uint16_t resolution_b,
                     std::uint32_t units);

// The units one run of a bound action takes.
std::uint32_t units_per_run(std::uint8_t sensitivity);

// What a direction kept from its earlier turns toward the same action at
// the same sensitivity.
struct Counters {
  Clock::time_point last_turn;
  std::optional<Clock::time_point> last_fire;
  std::uint32_t accumulated = 0;  // units not yet turned into a run
};

struct Windows {
  std::chrono::milliseconds accumulate;  // units older than this start over
  std::chrono::milliseconds repeat;      // an ordinary action runs at most this often
};

struct Runs {
  std::uint32_t runs = 0;
  std::uint32_t accumulated = 0;
  std::optional<Clock::time_point> last_fire;  // now when it ran, else as kept
};

// One turn of `units` toward an action of `kind`, at `now`. A volume action
// runs once for every full threshold of units, up to kMaxVolumeRuns, and
// keeps the remainder; any other action runs once when the units reach the
// threshold, and discards the turn while its last run is too recent.
Runs count_runs(const std::optional<Counters>& kept, core::binding::ActionKind kind, std::uint8_t sensitivity,
                std::uint32_t units, Clock::time_point now, Windows windows);

}  // namespace quillfen::agent_core::watchers::gesture::thumb_wheel
