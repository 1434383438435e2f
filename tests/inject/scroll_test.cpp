// The wheel output quantizer: residual carry and the batches it writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inject/linux/scroll.hpp"
#include "inject/support.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using linux::ScrollQuantizer;
using linux::WheelOutput;

TEST(SaturateI32, RoundsHalfAwayFromZeroAndClamps) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Halves round away from zero in both directions, while 0.49 and 1.4999 round to the nearer
  // integer. NaN gives 0, and values beyond the range stop at its ends. 2147483646.6 lies just
  // inside the range and must round up to 2147483647 without overflowing.
  const std::pair<double, std::int32_t> cases[] = {
      {2.5, 3}, {-2.5, -3}, {0.5, 1}, {-0.5, -1}, {0.49, 0}, {1.4999, 1}, {nan, 0},
      {3e9, 2147483647}, {-3e9, -2147483647 - 1}, {inf, 2147483647}, {-inf, -2147483647 - 1},
      {2147483646.6, 2147483647},
  };
  for (auto [in, out] : cases) EXPECT_EQ(linux::saturate_i32(in), out) << in;
}

TEST(ScrollQuantizer, CarriesRemaindersOnEachAxisApart) {
  struct Step {
    double x, y;
    WheelOutput out;
    double line_y_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each output reads hi_x, hi_y, x, y, with 120 high-resolution units to a line. In the
  // quarter-line case two steps reach 0.5, which rounds to a whole notch and leaves -0.5. The next
  // two steps work that debt off through -0.25 to 0, so four quarters give one notch in all.
  const Case cases[] = {
      {"one line", {{0, 1.0, {0, 120, 0, 1}, 0.0}}},
      {"quarter lines add up to one notch and 120 units",
       {{0, 0.25, {0, 30, 0, 0}, 0.25},
        {0, 0.25, {0, 30, 0, 1}, -0.5},
        {0, 0.25, {0, 30, 0, 0}, -0.25},
        {0, 0.25, {0, 30, 0, 0}, 0.0}}},
      {"tiny deltas wait in the high-resolution residual",
       {{0, 0.004, {0, 0, 0, 0}, 0.004}, {0, 0.004, {0, 1, 0, 0}, 0.008}}},
      {"half a line left", {{-0.5, 0, {-60, 0, -1, 0}, 0.0}}},
      {"both axes", {{1.5, -2.0, {180, -240, 2, -2}, 0.0}}},
  };
  for (const auto& c : cases) {
    // A fresh quantizer for each case keeps one case's remainder out of the next.
    ScrollQuantizer q;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(q.quantize(s.x, s.y), s.out) << c.name << ", step " << i;
      EXPECT_NEAR(q.line_residual_y(), s.line_y_after, 1e-12) << c.name << ", step " << i;
    }
  }
  // 0.004 lines are 0.48 units, which rounds to 0 and is carried. The second step makes 0.96,
  // which rounds to 1 and leaves -0.04.
  ScrollQuantizer q;
  q.quantize(0, 0.004);
  EXPECT_NEAR(q.hi_residual_y(), 0.48, 1e-12);
  q.quantize(0, 0.004);
  EXPECT_NEAR(q.hi_residual_y(), -0.04, 1e-12);
}

TEST(ScrollQuantizer, ClampedExcessStaysInTheResidual) {
  ScrollQuantizer q;
  auto out = q.quantize(0, 3e7);  // 3.6e9 high-resolution units
  EXPECT_EQ(out.hi_y, 2147483647);
  EXPECT_NEAR(q.hi_residual_y(), 3.6e9 - 2147483647.0, 1.0);
  // Zero input still pays out what was carried, here 1452516353 units.
  EXPECT_EQ(q.quantize(0, 0).hi_y, linux::saturate_i32(3.6e9 - 2147483647.0));
}

TEST(EmitScroll, WritesOneBatchInAxisOrderAndIgnoresWhatItMust) {
  use_event_pipe();
  // Drains what earlier tests left in the shared pipe, so that the checks below see this test's
  // batches alone.
  take_batches();
  {
    log::ScopedCapture logs;
    linux::emit_scroll(core::ScrollDelta::lines(0, 0));
    linux::emit_scroll(core::ScrollDelta::lines(std::numeric_limits<double>::quiet_NaN(), 1.0));
    linux::emit_scroll(core::ScrollDelta::lines(std::numeric_limits<double>::infinity(), 0));
    EXPECT_TRUE(take_batches().empty());
    EXPECT_TRUE(logs.events().empty());
  }
  {
    log::ScopedCapture logs;
    linux::emit_scroll(core::ScrollDelta::pixels(0, 3.0));
    EXPECT_TRUE(take_batches().empty());
    auto debug = logs.find("pixel scroll output is unsupported on Linux", "quillfen_inject::inject::linux");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, log::Level::Debug);
  }
  // Whole lines leave the process's residuals where they were.
  linux::emit_scroll(core::ScrollDelta::lines(-1.0, 2.0));
  // High-resolution events for both axes come before the whole notches, and one report closes them
  // all.
  EXPECT_EQ(take_batches(),
            (Batches{{rel(REL_HWHEEL_HI_RES, -120), rel(REL_WHEEL_HI_RES, 240), rel(REL_HWHEEL, -1),
                      rel(REL_WHEEL, 2), syn}}));
}

TEST(WheelBatch, NothingToWriteIsNoBatch) { EXPECT_TRUE(linux::wheel_batch({}).empty()); }

}  // namespace
}  // namespace quillfen::inject::testing
