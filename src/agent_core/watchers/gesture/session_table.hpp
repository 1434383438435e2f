// The gesture watcher's session table and the messages its capture sessions
// send it: one entry per device key, holding either the live session's stop
// signal and plan entry or what an ended session still owes the device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/watchers/capture_common.hpp"
#include "device/inventory/snapshot.hpp"
#include "device/session/capture.hpp"
#include "device/session/capture_restore.hpp"
#include "device/session/gesture/accum.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent_core::watchers::gesture {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::gesture";

// The capture manager's channel. A session's inputs always precede its one
// `SessionEnded`.
namespace manager_event {
struct Input {
  std::string key;  // the session table key
  device::session::gesture::accum::CaptureInput input;
  capture_common::SessionSource source;
};
struct SessionEnded {
  std::string key;
  std::optional<device::session::capture_restore::PendingRestore> outcome;  // none: nothing left to write back
  capture_common::SessionSource source;
};
// A restore task's end, handled by the manager itself.
struct RestoreFinished {
  std::string key;
  std::optional<device::session::capture_restore::PendingRestore> left;  // none: restored
};
}  // namespace manager_event
using CaptureManagerEvent =
    std::variant<manager_event::Input, manager_event::SessionEnded, manager_event::RestoreFinished>;

using StopSender = rt::OneshotSender<device::session::StopCause>;

namespace session_state {
struct Active {
  StopSender stop;
  orchestrator::CapturePlanEntry plan_entry;  // what the session was started for
  // The plan an input last found this session in step with. Plans are
  // immutable, so the next input under the same one need not look again.
  orchestrator::CapturePlan checked = nullptr;
};
// Told to stop; `stop` has been used.
struct Stopping {
  StopSender stop;
  orchestrator::CapturePlanEntry plan_entry;
};
struct OwedRestore {
  device::session::capture_restore::PendingRestore restore;
  // None: it waits for its device to come back (the inventory lists it
  // again, or the channel cache changes), not for a timer.
  std::optional<Clock::time_point> retry_at;
  // A restore task is running a copy of the job.
  bool in_flight = false;
  // Its device came back or the channel cache changed: the next run goes
  // ahead whatever the inventory says.
  bool woken = false;
};
struct Ended {
  std::optional<OwedRestore> restore;
  std::optional<Clock::time_point> rearm_at;  // no new session before this

  // When the manager next has something to do for this key.
  std::optional<Clock::time_point> wake_at() const noexcept {
    if (restore) return restore->in_flight ? std::nullopt : restore->retry_at;
    return rearm_at;
  }
};

// What an owed restore needs at `now`. A device the inventory lists offline,
// or whose route no channel serves, cannot answer: asking it again on a
// timer costs a reply limit each time, so unless it was woken it waits for
// the device instead.
enum class RestoreStep : std::uint8_t { Nothing, Run, AwaitDevice };
RestoreStep next_restore_step(const OwedRestore& owed, bool offline, bool served, Clock::time_point now) noexcept;

// When a failed attempt is tried again: after `delay`, or (none) once its
// device is back.
std::optional<Clock::time_point> retry_after_failure(bool offline, bool served, Clock::time_point now,
                                                     Clock::duration delay) noexcept;
}  // namespace session_state

struct CaptureSessionEntry {
  std::variant<session_state::Active, session_state::Stopping, session_state::Ended> state;
  // Meaningful while Active or Stopping; its label is the bindings'
  // configuration key.
  capture_common::SessionSource source;

  bool is_active() const noexcept { return std::holds_alternative<session_state::Active>(state); }
  bool is_ended() const noexcept { return std::holds_alternative<session_state::Ended>(state); }
  // The plan entry of a live (Active or Stopping) session.
  const orchestrator::CapturePlanEntry* plan_entry() const noexcept;
  orchestrator::CapturePlanEntry* plan_entry() noexcept;
};

// An Active entry becomes Stopping and its stop is sent with `cause`; false
// (nothing changed) for any other state.
bool begin_stop(CaptureSessionEntry& entry, device::session::StopCause cause = device::session::StopCause::Stop);

// True when the inventory lists the route's device and says it is offline.
// A device it does not list is not known to be offline.
bool listed_offline(const std::vector<device::inventory::ReceiverInfo>& receivers,
                    const core::hid::route::DeviceRoute& route) noexcept;

// Looked up by the event's key without a copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using SessionTable = std::unordered_map<std::string, CaptureSessionEntry, KeyHash, std::equal_to<>>;

}  // namespace quillfen::agent_core::watchers::gesture
