// One wheel motion as the input hook reads it and the injector writes it.
// Shared by both, so it lives below them.
#pragma once

#include <cstdint>

namespace quillfen::core {

// The tag numbers travel with captured input, so the order is fixed.
enum class ScrollUnit : std::uint8_t {
  Pixels = 0,
  Lines = 1,  // wheel notches; fractions allowed
};

struct ScrollDelta {
  ScrollUnit unit = ScrollUnit::Lines;
  double x = 0.0;  // positive to the right
  double y = 0.0;  // positive upwards

  static constexpr ScrollDelta lines(double x, double y) noexcept { return {ScrollUnit::Lines, x, y}; }
  static constexpr ScrollDelta pixels(double x, double y) noexcept { return {ScrollUnit::Pixels, x, y}; }

  friend constexpr bool operator==(const ScrollDelta&, const ScrollDelta&) = default;
};

}  // namespace quillfen::core
