/*
 * Checks how movement summed since a start time turns into one gesture direction. Calls to
 * push_delta add to dx and dy until one of them, made late enough, finds a clear direction and
 * sets fired; later movement is then ignored. Times are passed in, so no test has to wait.
 */
#include "core/gesture.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using quillfen::core::binding::GestureDirection;
using quillfen::core::gesture::GestureAccumulator;
using namespace std::chrono_literals;
using Clock = GestureAccumulator::Clock;

const Clock::time_point t0 = Clock::time_point(100s);

std::optional<GestureDirection> after(std::int32_t dx, std::int32_t dy, Clock::duration elapsed) {
  auto acc = GestureAccumulator::started_at(t0);
  return acc.push_delta(dx, dy, t0 + elapsed);
}

TEST(GestureAccumulator, FiresOnceAfterTheMinimumDuration) {
  auto acc = GestureAccumulator::started_at(t0);
  // 60 is far enough but 100ms is too early. The sum is kept, so a call without movement can fire
  // later.
  EXPECT_EQ(acc.push_delta(60, 0, t0 + 100ms), std::nullopt);
  EXPECT_EQ(acc.dx, 60);
  EXPECT_EQ(acc.push_delta(0, 0, t0 + 200ms), GestureDirection::Right);
  EXPECT_TRUE(acc.fired);
  EXPECT_EQ(acc.push_delta(-500, 0, t0 + 300ms), std::nullopt);
  EXPECT_EQ(acc.dx, 60);  // motion after firing is not added
}

TEST(GestureAccumulator, Directions) {
  struct Case {
    std::int32_t dx, dy;
    std::optional<GestureDirection> expected;
  };
  // The larger axis must reach 50, and the other may be at most 35 percent of it, or 40 if that is
  // more: 200 allows 70, while 100 allows 40 rather than 35.
  const Case cases[] = {
      {0, -80, GestureDirection::Up},
      {0, 80, GestureDirection::Down},
      {-80, 10, GestureDirection::Left},
      {49, 0, std::nullopt},
      {50, 0, GestureDirection::Right},
      {100, 36, GestureDirection::Right},  // 36 <= the minimum tolerance of 40
      {200, 71, std::nullopt},             // 71 > 70
      {60, 60, std::nullopt},              // ties go to the vertical branch
      {40, 60, GestureDirection::Down},    // 40 <= 40
      {41, 60, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(after(c.dx, c.dy, 1s), c.expected) << c.dx << "," << c.dy;
  // The minimum duration is inclusive: exactly 160ms is enough.
  EXPECT_EQ(after(0, 80, 160ms), GestureDirection::Down);
  EXPECT_EQ(after(0, 80, 159ms), std::nullopt);
}

TEST(GestureAccumulator, DiagonalMotionMayResolveLater) {
  auto acc = GestureAccumulator::started_at(t0);
  EXPECT_EQ(acc.push_delta(200, 71, t0 + 200ms), std::nullopt);
  EXPECT_FALSE(acc.fired);
  EXPECT_EQ(acc.push_delta(100, 0, t0 + 220ms), GestureDirection::Right);  // 71 <= 105
}

TEST(GestureAccumulator, IdleOrEarlierClockGivesNone) {
  // Without started_at there is no gesture, so movement is not even summed.
  GestureAccumulator idle;
  EXPECT_EQ(idle.push_delta(500, 0, t0 + 1s), std::nullopt);
  EXPECT_EQ(idle.dx, 0);
  EXPECT_EQ(idle.dy, 0);

  auto acc = GestureAccumulator::started_at(t0);
  EXPECT_EQ(acc.push_delta(500, 0, t0 - 1s), std::nullopt);
  EXPECT_EQ(acc.dx, 500);  // kept for a later step
  EXPECT_EQ(acc.push_delta(0, 0, t0 + 1s), GestureDirection::Right);
}

TEST(GestureAccumulator, SumsSaturate) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  constexpr auto min = std::numeric_limits<std::int32_t>::min();
  auto acc = GestureAccumulator::started_at(t0);
  acc.push_delta(max, 0, t0);
  // A further step at either limit leaves the sum there instead of wrapping around.
  acc.push_delta(max, min, t0);
  EXPECT_EQ(acc.dx, max);
  EXPECT_EQ(acc.dy, min);
  acc.push_delta(0, min, t0);
  EXPECT_EQ(acc.dy, min);
  // |min| saturates to max: a tie, so the vertical branch decides (x > tolerance).
  EXPECT_EQ(acc.push_delta(0, 0, t0 + 1s), std::nullopt);

  auto up = GestureAccumulator::started_at(t0);
  up.push_delta(0, min, t0);
  // dy stays at the minimum; its size makes 1000 sideways fall well within the tolerance.
  up.push_delta(1000, min, t0);
  // The tolerance product saturates instead of overflowing.
  EXPECT_EQ(up.push_delta(0, 0, t0 + 1s), GestureDirection::Up);
}

}  // namespace
