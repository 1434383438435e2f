// The inventory watcher's timers and triggers. Pure: every operation takes
// the current instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/inventory/state.hpp"

namespace quillfen::agent_core::watchers::inventory {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct ReconcileTrigger {
  enum class Kind : std::uint8_t {
    Initial = 0,
    RepairRetry = 1,
    HidEvent = 2,
    Hotplug = 3,
    SystemResume = 4,
    SettingsConfirmation = 5,
    RecoveryScan = 6,
  };
  Kind kind = Kind::Initial;
  device::inventory::HidEventSource source = device::inventory::HidEventSource::ReceiverConnection;  // HidEvent only

  static ReconcileTrigger of(Kind k) {
    return ReconcileTrigger{k, device::inventory::HidEventSource::ReceiverConnection};
  }
  static ReconcileTrigger hid_event(device::inventory::HidEventSource s) { return ReconcileTrigger{Kind::HidEvent, s}; }
  friend bool operator==(const ReconcileTrigger&, const ReconcileTrigger&) = default;
};

// `Initial`, `HidEvent(UnifiedBattery)`, ...
std::string debug(const ReconcileTrigger& t);

struct ScheduleTimings {
  std::chrono::steady_clock::duration recovery_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration repair_retry_delay = std::chrono::seconds(2);
  std::uint8_t max_repair_retries = 4;
  std::chrono::steady_clock::duration confirmation_delay = std::chrono::seconds(2);
};

class ReconcileSchedule {
 public:
  enum class Timer : std::uint8_t { Recovery, Retry, Confirm };
  struct Wake {
    SteadyTime at;
    Timer timer;
    friend bool operator==(const Wake&, const Wake&) = default;
  };

  static ReconcileSchedule create(SteadyTime now, ScheduleTimings timings = {});

  // After a published pass (any pass also serves as the pending
  // confirmation and recovery scan).
  void finish_pass(SteadyTime now, const ReconcileTrigger& trigger, bool repair_wanted);
  // Requests within the delay collapse into one pass.
  void confirm_settings(SteadyTime now);
  // The earliest timer; on equal instants recovery, then retry, then confirm.
  Wake next_wake() const;

  SteadyTime recovery_at;
  std::optional<SteadyTime> retry_at;
  std::optional<SteadyTime> confirm_at;
  std::uint8_t retry_count = 0;
  ScheduleTimings timings;
};

// The trigger a timer yields.
ReconcileTrigger trigger_of(ReconcileSchedule::Timer timer);

// The clock-gap check: compares how far the wall clock and the monotonic
// clock moved since the last readings, which it replaces.
struct ClockReadings {
  WallTime wall;
  SteadyTime monotonic;
};
inline constexpr std::chrono::seconds kClockGapThreshold{60};
// `SystemResume` when the wall clock moved more than 60 s further than the
// monotonic clock (a suspend nobody reported); else the trigger unchanged.
ReconcileTrigger check_clock_gap(ClockReadings& last, ClockReadings now, const ReconcileTrigger& trigger);

}  // namespace quillfen::agent_core::watchers::inventory
