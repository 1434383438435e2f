/*
 * Drives the reconcile schedule and the clock-gap check with hand-made time points, so no test
 * sleeps. Finishing a pass pushes recovery out by 30 s and arms or clears a retry, while a
 * settings request arms its own timer. The earliest of these becomes the next wake, and its timer
 * kind maps to the trigger of the pass it starts.
 */
#include "agent_core/watchers/inventory/schedule.hpp"

#include <gtest/gtest.h>

namespace quillfen::agent_core::watchers::inventory {
namespace {

using device::inventory::HidEventSource;

using namespace std::chrono_literals;
using K = ReconcileTrigger::Kind;
using Timer = ReconcileSchedule::Timer;

const SteadyTime t0 = SteadyTime(100s);

TEST(ReconcileSchedule, RepairRetriesStopAfterFourInARow) {
  auto s = ReconcileSchedule::create(t0);
  EXPECT_EQ(s.next_wake(), (ReconcileSchedule::Wake{t0 + 30s, Timer::Recovery}));
  SteadyTime now = t0;
  // Arms the first retry for t0 + 2 s. Each retry that still wants repair arms the next from its
  // own finish time, so the wakes fall 2, 4, 6 and 8 s after t0.
  s.finish_pass(now, ReconcileTrigger::of(K::Initial), true);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(s.retry_at) << i;
    EXPECT_EQ(s.next_wake(), (ReconcileSchedule::Wake{now + 2s, Timer::Retry}));
    EXPECT_EQ(trigger_of(s.next_wake().timer), ReconcileTrigger::of(K::RepairRetry));
    now += 2s;
    s.finish_pass(now, ReconcileTrigger::of(K::RepairRetry), true);
  }
  // The fourth retry still wanted repair: only the recovery scan is left.
  EXPECT_FALSE(s.retry_at);
  // Recovery counts from the last finished pass: 8 s + 30 s puts it 38 s after t0.
  EXPECT_EQ(s.next_wake(), (ReconcileSchedule::Wake{now + 30s, Timer::Recovery}));
  // Any other trigger starts counting again.
  s.finish_pass(now, ReconcileTrigger::hid_event(HidEventSource::UnifiedBattery), true);
  EXPECT_EQ(s.retry_count, 1);
  EXPECT_TRUE(s.retry_at);
  s.finish_pass(now, ReconcileTrigger::of(K::RepairRetry), false);
  EXPECT_EQ(s.retry_count, 0);
  EXPECT_FALSE(s.retry_at);
}

TEST(ReconcileSchedule, ConfirmationsCollapseAndAPassClearsThem) {
  auto s = ReconcileSchedule::create(t0);
  s.confirm_settings(t0);
  // The second request keeps the first deadline, t0 + 2 s, rather than moving it to t0 + 3 s.
  s.confirm_settings(t0 + 1s);
  EXPECT_EQ(s.next_wake(), (ReconcileSchedule::Wake{t0 + 2s, Timer::Confirm}));
  EXPECT_EQ(trigger_of(Timer::Confirm), ReconcileTrigger::of(K::SettingsConfirmation));
  s.finish_pass(t0 + 1s, ReconcileTrigger::of(K::Hotplug), false);
  EXPECT_FALSE(s.confirm_at);
  s.confirm_settings(t0 + 5s);
  EXPECT_EQ(s.confirm_at, t0 + 7s);
}

TEST(ReconcileSchedule, EqualInstantsPreferRecoveryThenRetry) {
  auto s = ReconcileSchedule::create(t0);
  s.retry_at = s.recovery_at;
  s.confirm_at = s.recovery_at;
  EXPECT_EQ(s.next_wake().timer, Timer::Recovery);
  // Retry and confirmation still tie, now ahead of recovery, so this checks the second rank.
  s.recovery_at += 1s;
  EXPECT_EQ(s.next_wake().timer, Timer::Retry);
  EXPECT_EQ(trigger_of(Timer::Recovery), ReconcileTrigger::of(K::RecoveryScan));
}

TEST(ClockGap, DetectsAnUnreportedSuspendOnly) {
  using W = WallTime;
  struct Case {
    std::string name;
    std::chrono::seconds wall_moved;
    std::chrono::seconds mono_moved;
    bool resume;
  };
  // Wall movement minus monotonic movement must exceed 60 s: 70 - 10 = 60 is no resume, 71 - 10 =
  // 61 is one, and a clock set back gives a negative gap.
  const std::vector<Case> cases{
      {"steady clocks", 10s, 10s, false},
      {"exactly the threshold", 70s, 10s, false},
      {"suspended", 71s, 10s, true},
      {"wall clock set forward", 3600s, 1s, true},
      {"wall clock set backwards", -3600s, 5s, false},
  };
  for (const auto& c : cases) {
    ClockReadings last{W(1000000s), t0};
    ClockReadings now{W(1000000s) + c.wall_moved, t0 + c.mono_moved};
    auto t = check_clock_gap(last, now, ReconcileTrigger::of(K::RecoveryScan));
    EXPECT_EQ(t.kind == K::SystemResume, c.resume) << c.name;
    // The readings are replaced with or without a resume, so one gap is not counted again by the
    // next check.
    EXPECT_EQ(last.wall, now.wall) << c.name;
    EXPECT_EQ(last.monotonic, now.monotonic) << c.name;
  }
}

TEST(ReconcileTrigger, DebugTexts) {
  EXPECT_EQ(debug(ReconcileTrigger::of(K::Initial)), "Initial");
  EXPECT_EQ(debug(ReconcileTrigger::of(K::SettingsConfirmation)), "SettingsConfirmation");
  EXPECT_EQ(debug(ReconcileTrigger::hid_event(HidEventSource::AdcMeasurement)), "HidEvent(AdcMeasurement)");
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory
