/*
 * Sums motion steps with saturation and reports a swipe once the gesture is old enough, long
 * enough and straight enough. A total that fails a test is kept, so later steps can still complete
 * the swipe; once fired, further motion is ignored.
 */
#include "core/gesture.hpp"

#include <algorithm>
#include <limits>

namespace quillfen::core::gesture {

namespace {

constexpr std::int32_t saturate(std::int64_t v) noexcept {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

constexpr std::int32_t saturating_abs(std::int32_t v) noexcept {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max()
                                                        : (v < 0 ? -v : v);
}

}  // namespace

std::optional<binding::GestureDirection> GestureAccumulator::push_delta(std::int32_t delta_x,
                                                                        std::int32_t delta_y,
                                                                        Clock::time_point now) noexcept {
  using T = GestureThresholds;
  using binding::GestureDirection;
  if (fired || !start) return std::nullopt;
  dx = saturate(std::int64_t{dx} + delta_x);
  dy = saturate(std::int64_t{dy} + delta_y);
  // Motion from the waiting period is already in the totals and counts later.
  if (now < *start || now - *start < T::min_duration) return std::nullopt;

  const std::int32_t x = saturating_abs(dx);
  const std::int32_t y = saturating_abs(dy);
  const std::int32_t major = std::max(x, y);
  if (major < T::min_travel) return std::nullopt;
  // With totals 120 and -41 the tolerance is max(42, 40) = 42, so the result is `Right`. At 50 and
  // 45 it is 40, and nothing fires.
  const std::int32_t tolerance =
      std::max(saturate(std::int64_t{major} * T::tolerance_percent) / 100, T::min_tolerance);
  if (x > y) {
    if (y > tolerance) return std::nullopt;
    fired = true;
    return dx > 0 ? GestureDirection::Right : GestureDirection::Left;
  }
  // Equal totals land here and never fire, because the tolerance is below the dominant travel.
  if (x > tolerance) return std::nullopt;
  fired = true;
  return dy > 0 ? GestureDirection::Down : GestureDirection::Up;
}

}  // namespace quillfen::core::gesture
