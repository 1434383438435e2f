/*
 * Turns fractional line deltas into whole relative wheel events on both axes. A delta that passes
 * the checks in emit_scroll goes through the shared quantizer under its lock, then becomes one
 * batch, which is emitted after the lock is released.
 */
#include "inject/linux/scroll.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

constexpr double hi_res_per_line = 120.0;

struct Quantizer {
  std::mutex mutex;  // never held while emitting
  ScrollQuantizer state;
};

Quantizer& quantizer() {
  static Quantizer* q = new Quantizer;  // leaked, lives with the process
  return *q;
}

}  // namespace

std::int32_t saturate_i32(double value) noexcept {
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // The limits are tested on the double, since casting an out-of-range value to an integer is
  // undefined behaviour.
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(r);
}

// From a fresh state, y = 0.3 gives hi_y = 36 and no notch, leaving 0.3. A second 0.3 makes 0.6,
// which rounds to one notch and leaves -0.4, so a residual can be negative.
WheelOutput ScrollQuantizer::quantize(double x, double y) noexcept {
  WheelOutput out;
  const double tx = std::fma(x, hi_res_per_line, hi_x_);
  out.hi_x = saturate_i32(tx);
  hi_x_ = tx - out.hi_x;
  const double ty = std::fma(y, hi_res_per_line, hi_y_);
  out.hi_y = saturate_i32(ty);
  hi_y_ = ty - out.hi_y;

  const double sx = x + line_x_;
  out.lines_x = saturate_i32(sx);
  line_x_ = sx - out.lines_x;
  const double sy = y + line_y_;
  out.lines_y = saturate_i32(sy);
  line_y_ = sy - out.lines_y;
  return out;
}

EventBatch wheel_batch(const WheelOutput& out) {
  EventBatch batch;
  if (out.hi_x != 0) batch.push_back(make_event(EV_REL, REL_HWHEEL_HI_RES, out.hi_x));
  if (out.hi_y != 0) batch.push_back(make_event(EV_REL, REL_WHEEL_HI_RES, out.hi_y));
  if (out.lines_x != 0) batch.push_back(make_event(EV_REL, REL_HWHEEL, out.lines_x));
  if (out.lines_y != 0) batch.push_back(make_event(EV_REL, REL_WHEEL, out.lines_y));
  if (!batch.empty()) batch.push_back(sync_report());
  return batch;
}

void emit_scroll(core::ScrollDelta delta) {
  if (!std::isfinite(delta.x) || !std::isfinite(delta.y)) return;
  if (delta.x == 0.0 && delta.y == 0.0) return;
  if (delta.unit == core::ScrollUnit::Pixels) {
    QF_DEBUG(log_target, "pixel scroll output is unsupported on Linux");
    return;
  }
  WheelOutput out;
  {
    auto& q = quantizer();
    std::lock_guard lock(q.mutex);
    out = q.state.quantize(delta.x, delta.y);
  }
  auto batch = wheel_batch(out);
  // A tiny delta such as 0.004 lines is 0.48 units and rounds to nothing; it lives on in the
  // residuals.
  if (!batch.empty()) emit_events(batch);
}

}  // namespace quillfen::inject::linux
