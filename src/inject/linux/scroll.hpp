// Fractional wheel motion to whole wheel events: 120 high-resolution units
// per line and whole notches, each axis carrying its remainder into the next
// delta so that nothing is lost over a run of small deltas.
#pragma once

#include <cstdint>

#include "core/scroll.hpp"
#include "inject/linux/device.hpp"

namespace quillfen::inject::linux {

// Round half away from zero, clamp to 32 bits; NaN gives 0.
std::int32_t saturate_i32(double value) noexcept;

struct WheelOutput {
  std::int32_t hi_x = 0;  // REL_HWHEEL_HI_RES
  std::int32_t hi_y = 0;  // REL_WHEEL_HI_RES
  std::int32_t lines_x = 0;  // REL_HWHEEL
  std::int32_t lines_y = 0;  // REL_WHEEL
  friend bool operator==(const WheelOutput&, const WheelOutput&) = default;
};

// The batch of the non-zero results, in axis order above, with the report;
// empty when every result is 0.
EventBatch wheel_batch(const WheelOutput& out);

// The residual state. The process keeps one; a fresh one starts from zero.
class ScrollQuantizer {
 public:
  // Quantizes one finite `Lines` delta. High-resolution units and notches
  // are worked out apart, each from its own residual.
  WheelOutput quantize(double x, double y) noexcept;

  double hi_residual_x() const noexcept { return hi_x_; }
  double hi_residual_y() const noexcept { return hi_y_; }
  double line_residual_x() const noexcept { return line_x_; }
  double line_residual_y() const noexcept { return line_y_; }

 private:
  double hi_x_ = 0.0;
  double hi_y_ = 0.0;
  double line_x_ = 0.0;
  double line_y_ = 0.0;
};

// Quantizes one delta on the process's quantizer and emits the result.
// Non-finite and zero deltas do nothing; pixel deltas are not emitted.
void emit_scroll(core::ScrollDelta delta);

}  // namespace quillfen::inject::linux
