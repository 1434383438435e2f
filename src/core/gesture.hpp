// Turns pointer motion made while a gesture button is held into one swipe
// direction. Used by the input hook (relative mouse motion) and by the device
// gesture accumulator (HID++ XY reports).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/binding/binding.hpp"

namespace quillfen::core::gesture {

struct GestureThresholds {
  // Motion is only judged once the gesture has lasted this long.
  static constexpr std::chrono::milliseconds min_duration{160};
  // The dominant axis must travel at least this far.
  static constexpr std::int32_t min_travel = 50;
  // The other axis may travel this share of the dominant one (percent), but
  // never less than `min_tolerance`.
  static constexpr std::int32_t tolerance_percent = 35;
  static constexpr std::int32_t min_tolerance = 40;
};

struct GestureAccumulator {
  using Clock = std::chrono::steady_clock;

  // None: no gesture in progress, all motion is ignored.
  std::optional<Clock::time_point> start;
  std::int32_t dx = 0;  // grows to the right
  std::int32_t dy = 0;  // grows downward
  bool fired = false;

  // A fresh accumulator for a gesture that begins at `now`.
  static GestureAccumulator started_at(Clock::time_point now) noexcept {
    GestureAccumulator a;
    a.start = now;
    return a;
  }

  // Adds one motion step; gives a direction at most once per gesture (never
  // `Click`).
  std::optional<binding::GestureDirection> push_delta(std::int32_t delta_x, std::int32_t delta_y,
                                                      Clock::time_point now) noexcept;
};

}  // namespace quillfen::core::gesture
