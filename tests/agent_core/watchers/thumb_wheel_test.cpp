// The thumb-wheel arithmetic on its own: the units a run takes at the ends
// of the sensitivity range, the scroll distance, and how turns carry over,
// start over, cap and get discarded.
#include "agent_core/watchers/gesture/thumb_wheel.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::agent_core::watchers::gesture::thumb_wheel {
namespace {

using core::binding::ActionKind;
using namespace std::chrono_literals;

// The cases follow 28 - sensitivity with a floor of 1: 0 gives 28, 14 gives 14, 26 gives 2. From
// 28 upwards the plain difference is zero or below, which as an unsigned value would be a zero or
// a huge threshold, so 28, 29 and 255 must all give 1.
TEST(ThumbWheel, UnitsPerRunNeverWrapAboveTheMultiUnitRange) {
  struct Case {
    std::uint8_t sensitivity;
    std::uint32_t units;
  };
  for (const auto& c : {Case{0, 28}, Case{14, 14}, Case{26, 2}, Case{27, 1}, Case{28, 1}, Case{29, 1}, Case{255, 1}}) {
    // Widened to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(units_per_run(c.sensitivity), c.units) << "sensitivity " << int{c.sensitivity};
  }
}

// Lines are units * sensitivity / 14, times a / b when both are non-zero: 12 units at 24/120 give
// 2.4, and sensitivity 28 turns 3 units into 6. A zero on either side leaves the ratio out instead
// of dividing by zero or cancelling the scroll. The 32768 case is one more than a signed 16-bit
// value holds.
TEST(ThumbWheel, ScrollAmountScalesBySensitivityAndResolution) {
  struct Case {
    std::uint8_t sensitivity;
    std::uint16_t a;
    std::uint16_t b;
    std::uint32_t units;
    double lines;
  };
  for (const auto& c : {Case{14, 0, 0, 5, 5.0}, Case{28, 0, 120, 3, 6.0}, Case{7, 120, 0, 4, 2.0},
                        Case{14, 24, 120, 12, 2.4}, Case{14, 120, 24, 2, 10.0}, Case{0, 24, 120, 12, 0.0},
                        Case{14, 0, 0, 32768, 32768.0}}) {
    EXPECT_DOUBLE_EQ(scroll_amount(c.sensitivity, c.a, c.b, c.units), c.lines)
        << int{c.sensitivity} << " " << c.a << "/" << c.b << " x" << c.units;
  }
}

const Clock::time_point kStart = Clock::time_point{} + 1h;
// The first value is the longest pause over which a partial count survives, the second the
// interval after a run in which ordinary actions ignore turns.
const Windows kWindows{300ms, 200ms};

// Instants are offsets from kStart.
struct Kept {
  std::chrono::milliseconds last_turn;
  // Empty when nothing has run yet, which differs from a run at offset 0ms.
  std::optional<std::chrono::milliseconds> last_fire;
  std::uint32_t accumulated;
};
struct RunCase {
  std::string name;
  std::optional<Kept> kept;
  ActionKind kind;
  std::uint8_t sensitivity;
  std::uint32_t units;
  std::chrono::milliseconds now;
  std::uint32_t runs;
  std::uint32_t accumulated;
  std::optional<std::chrono::milliseconds> last_fire;
};

class CountRuns : public ::testing::TestWithParam<RunCase> {};

TEST_P(CountRuns, FromTheKeptCounters) {
  const auto& c = GetParam();
  std::optional<Counters> kept;
  if (c.kept) {
    kept = Counters{kStart + c.kept->last_turn, std::nullopt, c.kept->accumulated};
    if (c.kept->last_fire) kept->last_fire = kStart + *c.kept->last_fire;
  }
  const auto got = count_runs(kept, c.kind, c.sensitivity, c.units, kStart + c.now, kWindows);
  EXPECT_EQ(got.runs, c.runs);
  EXPECT_EQ(got.accumulated, c.accumulated);
  // Compared as optionals, so a run reported where none is expected fails, and so does the
  // reverse.
  std::optional<Clock::time_point> fired;
  if (c.last_fire) fired = kStart + *c.last_fire;
  EXPECT_EQ(got.last_fire, fired);
}

constexpr auto kVolume = ActionKind::VolumeUp;
constexpr auto kCopy = ActionKind::Copy;

// At sensitivity 14 a run takes 14 units. Volume turns 400 units into 28 runs with 8 left over;
// the cap allows 20 and the other 8 runs are lost. An ordinary action runs once and resets to 0.
// The limits differ at the edge: a pause of exactly 300ms still carries, while exactly 200ms after
// a run is already late enough to run again. Turns discarded at 199ms leave the kept 5 as it was.
INSTANTIATE_TEST_SUITE_P(
    ThumbWheel, CountRuns,
    ::testing::Values(
        RunCase{"VolumeRunsPerFullThresholdKeepingTheRest", std::nullopt, kVolume, 14, 30, 0ms, 2, 2, 0ms},
        RunCase{"VolumeDownCountsAsVolume", std::nullopt, ActionKind::VolumeDown, 14, 30, 0ms, 2, 2, 0ms},
        RunCase{"VolumeRunsAreCappedAndTheExcessLost", std::nullopt, kVolume, 14, 400, 0ms, 20, 8, 0ms},
        RunCase{"VolumeAtOneUnitPerRunCapsToo", std::nullopt, kVolume, 255, 25, 0ms, 20, 0, 0ms},
        RunCase{"VolumeRunsRightAfterARun", Kept{0ms, 0ms, 0}, kVolume, 14, 14, 10ms, 1, 0, 10ms},
        RunCase{"VolumeCarriesWithinTheWindow", Kept{0ms, std::nullopt, 10}, kVolume, 14, 4, 300ms, 1, 0, 300ms},
        RunCase{"VolumeStartsOverPastTheWindow", Kept{0ms, std::nullopt, 10}, kVolume, 14, 4, 301ms, 0, 4,
                std::nullopt},
        RunCase{"OrdinaryBelowTheThresholdWaits", std::nullopt, kCopy, 14, 13, 0ms, 0, 13, std::nullopt},
        RunCase{"OrdinaryRunsOnceAndDropsTheExcess", std::nullopt, kCopy, 14, 40, 0ms, 1, 0, 0ms},
        RunCase{"OrdinaryCarriesWithinTheWindow", Kept{0ms, std::nullopt, 10}, kCopy, 14, 10, 300ms, 1, 0, 300ms},
        RunCase{"OrdinaryStartsOverPastTheWindow", Kept{0ms, std::nullopt, 10}, kCopy, 14, 10, 301ms, 0, 10,
                std::nullopt},
        RunCase{"OrdinaryDiscardsTurnsRightAfterARun", Kept{100ms, 0ms, 5}, kCopy, 14, 20, 199ms, 0, 5, 0ms},
        RunCase{"OrdinaryRunsAgainOnceTheIntervalIsOver", Kept{100ms, 0ms, 0}, kCopy, 14, 14, 200ms, 1, 0, 200ms},
        RunCase{"OrdinaryKeepsAnOldFireWhenNotRunning", Kept{0ms, 0ms, 0}, kCopy, 14, 3, 250ms, 0, 3, 0ms},
        RunCase{"HighSensitivityRunsOnEveryUnit", std::nullopt, kCopy, 27, 1, 0ms, 1, 0, 0ms}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace quillfen::agent_core::watchers::gesture::thumb_wheel
