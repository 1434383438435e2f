/*
 * Keeps three deadlines, for recovery, repair retry and settings confirmation, and turns the
 * earliest into the trigger of the next inventory pass. The watcher loop calls finish_pass after
 * publishing, waits until next_wake, and maps the timer that fired with trigger_of.
 * check_clock_gap may then replace that trigger with a resume.
 */
#include "agent_core/watchers/inventory/schedule.hpp"

#include <array>

#include <fmt/format.h>

namespace quillfen::agent_core::watchers::inventory {

std::string debug(const ReconcileTrigger& t) {
  // Indexed by the numeric value of Kind, so the names must keep the enum's order.
  static constexpr std::array<std::string_view, 7> names{"Initial",      "RepairRetry",          "HidEvent",
                                                         "Hotplug",      "SystemResume",         "SettingsConfirmation",
                                                         "RecoveryScan"};
  const auto name = names[static_cast<std::size_t>(t.kind)];
  if (t.kind == ReconcileTrigger::Kind::HidEvent) {
    return fmt::format("{}({})", name, device::inventory::to_string(t.source));
  }
  return std::string(name);
}

ReconcileSchedule ReconcileSchedule::create(SteadyTime now, ScheduleTimings timings) {
  ReconcileSchedule s;
  s.timings = timings;
  s.recovery_at = now + timings.recovery_interval;
  return s;
}

void ReconcileSchedule::finish_pass(SteadyTime now, const ReconcileTrigger& trigger, bool repair_wanted) {
  retry_at.reset();
  confirm_at.reset();
  recovery_at = now + timings.recovery_interval;
  // Only consecutive retries use up the budget. With a maximum of 4, a failing first pass and
  // failing retries one to three each set another retry; after the fourth, the recovery scan takes
  // over and starts a fresh count.
  if (trigger.kind != ReconcileTrigger::Kind::RepairRetry) retry_count = 0;
  if (repair_wanted) {
    if (retry_count < timings.max_repair_retries) {
      ++retry_count;
      retry_at = now + timings.repair_retry_delay;
    }
  } else {
    retry_count = 0;
  }
}

void ReconcileSchedule::confirm_settings(SteadyTime now) {
  // A pending deadline is not pushed back, so steady requests cannot postpone the pass.
  if (!confirm_at) confirm_at = now + timings.confirmation_delay;
}

ReconcileSchedule::Wake ReconcileSchedule::next_wake() const {
  Wake w{recovery_at, Timer::Recovery};
  if (retry_at && *retry_at < w.at) w = {*retry_at, Timer::Retry};
  if (confirm_at && *confirm_at < w.at) w = {*confirm_at, Timer::Confirm};
  return w;
}

ReconcileTrigger trigger_of(ReconcileSchedule::Timer timer) {
  switch (timer) {
    case ReconcileSchedule::Timer::Retry:
      return ReconcileTrigger::of(ReconcileTrigger::Kind::RepairRetry);
    case ReconcileSchedule::Timer::Confirm:
      return ReconcileTrigger::of(ReconcileTrigger::Kind::SettingsConfirmation);
    case ReconcileSchedule::Timer::Recovery:
      break;
  }
  return ReconcileTrigger::of(ReconcileTrigger::Kind::RecoveryScan);
}

ReconcileTrigger check_clock_gap(ClockReadings& last, ClockReadings now, const ReconcileTrigger& trigger) {
  ReconcileTrigger out = trigger;
  // A wall clock set backwards is no sign of a sleep; only the readings are replaced.
  if (now.wall >= last.wall) {
    auto mono = now.monotonic - last.monotonic;
    if (mono < std::chrono::steady_clock::duration::zero()) mono = std::chrono::steady_clock::duration::zero();
    const auto wall = now.wall - last.wall;
    // With 5 s on the monotonic clock, 65 s of wall time passes and 66 s counts as a resume.
    if (wall > std::chrono::duration_cast<std::chrono::system_clock::duration>(mono + kClockGapThreshold)) {
      out = ReconcileTrigger::of(ReconcileTrigger::Kind::SystemResume);
    }
  }
  last = now;
  return out;
}

}  // namespace quillfen::agent_core::watchers::inventory
