// The one open Actions Ring session, the state it publishes to the overlay,
// and what the overlay's hover, activation and cancellation do to it. A
// session older than 18 s is dropped by the next operation that looks.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/binding/action.hpp"
#include "core/binding/action_ring.hpp"
#include "core/hid/route.hpp"
#include "hook/linux/pointer.hpp"
#include "ipc/records.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::action_ring {

using hook::linux::pointer::PointerTarget;
using Clock = std::chrono::steady_clock;

struct RingTimings {
  Clock::duration session_age = std::chrono::seconds(18);   // older is stale
  Clock::duration observe_wait = std::chrono::seconds(20);  // long-poll bound
};

// One occupied position as the overlay draws it.
struct RingSlot {
  std::string label;
  bool custom_label = false;  // the label comes from the configured layout
  core::binding::action_ring::RingIcon icon = core::binding::action_ring::RingIcon::Ban;
  friend bool operator==(const RingSlot&, const RingSlot&) = default;
};

using RingEntries = std::map<core::binding::action_ring::RingPosition, RingSlot>;
using RingActions = std::map<core::binding::action_ring::RingPosition, core::binding::Action>;

// The published part of a session (the IPC record names `language` `app_id`).
struct ActionRingInvocation {
  std::optional<std::string> language;
  std::uint64_t invocation_id = 0;
  RingEntries entries;
  friend bool operator==(const ActionRingInvocation&, const ActionRingInvocation&) = default;
};

struct RingState {
  std::optional<ActionRingInvocation> invocation;  // none while closed
  std::uint64_t revision = 1;
  friend bool operator==(const RingState&, const RingState&) = default;
};

struct RingSession {
  std::string device_key;  // the acting device of an activated slot
  std::optional<std::string> language;
  std::uint64_t invocation_id = 0;
  RingEntries entries;
  Clock::time_point opened_at{};
  std::optional<core::hid::route::DeviceRoute> haptics_route;  // none: no cues
  RingActions actions;
  std::optional<core::binding::action_ring::RingPosition> hovered;
};

// A haptic cue for the Actions Ring haptics task: play `pattern` on `route`.
struct HapticRequest {
  core::hid::route::DeviceRoute route;
  std::uint8_t pattern = 0;
  std::string label;  // "hover" or "activation"
  friend bool operator==(const HapticRequest&, const HapticRequest&) = default;
};

inline constexpr std::uint8_t hover_pattern = 4;
inline constexpr std::uint8_t activation_pattern = 1;

// The ring haptics watch: the newest request replaces one not yet taken;
// none wakes the task without asking for a pulse.
using HapticWatch = rt::Watch<std::optional<HapticRequest>>;

// The ring haptics cell: the device the open session plays its cues on.
struct HapticCheckSlot {
  std::optional<core::hid::route::DeviceRoute> get() const {
    std::lock_guard lock(mutex);
    return route;
  }
  void set(std::optional<core::hid::route::DeviceRoute> r) {
    std::lock_guard lock(mutex);
    route = std::move(r);
  }
  // The route, leaving the slot empty.
  std::optional<core::hid::route::DeviceRoute> take() {
    std::lock_guard lock(mutex);
    return std::exchange(route, std::nullopt);
  }

  mutable std::mutex mutex;
  std::optional<core::hid::route::DeviceRoute> route;
};

// Runs an activated slot's action: the action, the acting device key and a
// pointer target (always unavailable here, so no window re-check runs).
using ActionExecutor = std::function<void(const core::binding::Action& action,
                                          const std::optional<std::string>& device_key, PointerTarget target)>;

// Stale when more than `age` has passed since `opened_at`; a clock reading
// earlier than the opening counts as no time passed.
bool is_stale(Clock::time_point opened_at, Clock::time_point now, Clock::duration age) noexcept;

class ActionRing {
 public:
  ActionRing(HapticWatch::Sender haptics, RingTimings timings = {});

  // Drops a stale session and publishes; true while a session with at least
  // one action is open.
  bool expire_stale(Clock::time_point now = Clock::now());

  // Records the hovered position; a new position with a haptics route
  // sends one hover cue. `NoSession` when no fresh session has that id,
  // `EmptyPosition` when it has no action there.
  std::optional<ipc::RingRejection> action_ring_hover(std::uint64_t invocation_id,
                                                      core::binding::action_ring::RingPosition position,
                                                      Clock::time_point now = Clock::now());
  // Closes the ring (published before anything runs), then runs the
  // position's action and sends the activation cue; refused as a hover is.
  std::optional<ipc::RingRejection> action_ring_activate(std::uint64_t invocation_id,
                                                         core::binding::action_ring::RingPosition position,
                                                         const ActionExecutor& execute,
                                                         Clock::time_point now = Clock::now());
  // Closes the ring when `invocation_id` names the open session, at any age.
  void action_ring_cancel(std::uint64_t invocation_id);
  // The state once its revision differs from `known_revision`, or after the
  // observe wait with the revision unchanged.
  asio::awaitable<RingState> observe_action_ring(std::uint64_t known_revision);

  // The opening's steps. `close_open_ring` drops a stale session, then an
  // open one with actions (true: the trigger closed the ring).
  bool close_open_ring(Clock::time_point now = Clock::now());
  std::uint64_t take_invocation_id() noexcept;
  // Stores the session (replacing any) and publishes.
  void open_session(RingSession session);

  RingState state() const;
  rt::Watch<RingState>::Receiver subscribe() const;
  // Clears the haptics watch (a wake-up without a cue).
  void reset_haptics();

 private:
  void drop_if_stale(Clock::time_point now);  // with `mutex_` held
  // Why a hover or activation is refused, with `mutex_` held.
  std::optional<ipc::RingRejection> refusal(std::uint64_t invocation_id,
                                            core::binding::action_ring::RingPosition position) const;
  void publish();                             // with `mutex_` held
  void send_haptics(std::optional<core::hid::route::DeviceRoute> route, std::uint8_t pattern, const char* label);

  RingTimings timings_;
  rt::Watch<RingState>::Sender state_;
  HapticWatch::Sender haptics_;
  std::atomic<std::uint64_t> next_invocation_{1};
  mutable std::mutex mutex_;
  std::optional<RingSession> session_;
};

}  // namespace quillfen::agent_core::action_ring
