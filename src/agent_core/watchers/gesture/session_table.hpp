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

#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/watchers/capture_common.hpp"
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
}  // namespace manager_event
using CaptureManagerEvent = std::variant<manager_event::Input, manager_event::SessionEnded>;

using StopSender = rt::OneshotSender<std::monostate>;

namespace session_state {
struct Active {
  StopSender stop;
  orchestrator::CapturePlanEntry plan_entry;  // what the session was started for
};
// Told to stop; `stop` has been used.
struct Stopping {
  StopSender stop;
  orchestrator::CapturePlanEntry plan_entry;
};
struct OwedRestore {
  device::session::capture_restore::PendingRestore restore;
  Clock::time_point retry_at;
};
struct Ended {
  std::optional<OwedRestore> restore;
  std::optional<Clock::time_point> rearm_at;  // no new session before this

  // When the manager next has something to do for this key.
  std::optional<Clock::time_point> wake_at() const noexcept {
    if (restore) return restore->retry_at;
    return rearm_at;
  }
};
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

// An Active entry becomes Stopping and its stop is sent; false (nothing
// changed) for any other state.
bool begin_stop(CaptureSessionEntry& entry);

// Looked up by the event's key without a copy.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using SessionTable = std::unordered_map<std::string, CaptureSessionEntry, KeyHash, std::equal_to<>>;

}  // namespace quillfen::agent_core::watchers::gesture
