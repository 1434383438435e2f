// What the gesture watcher does with each message of its capture sessions:
// keeps the session in step with the capture plan, drops input of sessions
// that are no longer current, turns presses, gestures and thumb-wheel turns
// into lifecycle events, scroll output or actions, and records a session's
// end in the table. Runs on the watcher's thread and never waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "agent_core/watchers/gesture/session_table.hpp"
#include "agent_core/watchers/retry.hpp"
#include "core/scroll.hpp"
#include "device/receiver_access.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::gesture {

inline constexpr std::string_view kDispatchTarget = "quillfen_agent_core::watchers::gesture::dispatch";

struct DispatchTimings {
  // After an unexpected session end.
  std::chrono::milliseconds rearm_delay{watchers::retry::kRetryDelay};
  std::chrono::milliseconds accumulate_window{300};   // thumb-wheel units older than this start over
  std::chrono::milliseconds repeat_interval{200};     // an ordinary action repeats at most this often
};

// Where the dispatch's output goes. The agent's is `RuntimeOutputs`; tests
// record. Every call is non-blocking except `execute_action`.
class DispatchOutputs {
 public:
  virtual ~DispatchOutputs() = default;

  // The button lifecycle worker.
  virtual std::optional<runtime::button::PressTicket> press(const capture_common::SessionSource& source,
                                                            core::binding::BindingButton button,
                                                            const core::binding::Binding* binding,
                                                            const runtime::CapturedTarget& target) = 0;
  virtual void release(const capture_common::SessionSource& source, core::binding::BindingButton button) = 0;
  virtual void press_pending(const capture_common::SessionSource& source, core::binding::BindingButton button,
                             const core::binding::Binding* binding, const runtime::CapturedTarget& target) = 0;
  virtual bool resolve_gesture(const runtime::button::PressTicket& ticket, const core::binding::Action& action) = 0;
  virtual void end_source(const capture_common::SessionSource& source) = 0;

  // The smooth-scroll worker.
  virtual bool scroll_enabled() const = 0;
  virtual std::uint8_t scroll_preferences() const = 0;
  virtual bool submit_scroll(const capture_common::SessionSource& source, runtime::scroll::ScrollTiming timing,
                             double dx, double dy) = 0;
  virtual void cancel_scroll(const capture_common::SessionSource& source) = 0;
  virtual runtime::scroll::ThumbwheelDirections& thumbwheel_directions() = 0;

  // Output at once, on the calling thread.
  virtual void execute_action(const core::binding::Action& action, std::string_view label,
                              const runtime::CapturedTarget& target) = 0;
  virtual void emit_scroll(core::ScrollDelta delta) = 0;
};

// The two workers, the executor and the action device.
class RuntimeOutputs final : public DispatchOutputs {
 public:
  RuntimeOutputs(runtime::button::ButtonLifecycleProducer lifecycle, runtime::ActionExecutor executor,
                 runtime::scroll::ScrollProducer scroll, runtime::scroll::ScrollEmitter emit = {});

  std::optional<runtime::button::PressTicket> press(const capture_common::SessionSource& source,
                                                    core::binding::BindingButton button,
                                                    const core::binding::Binding* binding,
                                                    const runtime::CapturedTarget& target) override;
  void release(const capture_common::SessionSource& source, core::binding::BindingButton button) override;
  void press_pending(const capture_common::SessionSource& source, core::binding::BindingButton button,
                     const core::binding::Binding* binding, const runtime::CapturedTarget& target) override;
  bool resolve_gesture(const runtime::button::PressTicket& ticket, const core::binding::Action& action) override;
  void end_source(const capture_common::SessionSource& source) override;
  bool scroll_enabled() const override;
  std::uint8_t scroll_preferences() const override;
  bool submit_scroll(const capture_common::SessionSource& source, runtime::scroll::ScrollTiming timing, double dx,
                     double dy) override;
  void cancel_scroll(const capture_common::SessionSource& source) override;
  runtime::scroll::ThumbwheelDirections& thumbwheel_directions() override;
  void execute_action(const core::binding::Action& action, std::string_view label,
                      const runtime::CapturedTarget& target) override;
  void emit_scroll(core::ScrollDelta delta) override;

 private:
  runtime::button::ButtonLifecycleProducer lifecycle_;
  runtime::ActionExecutor executor_;
  runtime::scroll::ScrollProducer scroll_;
  runtime::scroll::ScrollEmitter emit_;
};

// What the last thumb-wheel turns of one direction left behind.
namespace direction_state {
struct Idle {};
struct Scroll {
  std::uint16_t resolution_a = 0;
  std::uint16_t resolution_b = 0;
  std::uint8_t sensitivity = 0;
  core::binding::ActionKind direction = core::binding::ActionKind::ScrollUp;
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Repeat {
  core::binding::Action action;
  std::uint8_t sensitivity = 0;
  Clock::time_point last_turn;
  std::optional<Clock::time_point> last_fire;
  std::uint32_t accumulated = 0;  // units not yet turned into a run
};
}  // namespace direction_state
using DirectionState = std::variant<direction_state::Idle, direction_state::Scroll, direction_state::Repeat>;

struct ThumbwheelState {
  DirectionState up;
  DirectionState down;
};

struct SourceHash {
  std::size_t operator()(const capture_common::SessionSource& s) const noexcept { return s.hash(); }
};
struct TicketKey {
  capture_common::SessionSource source;
  core::binding::BindingButton button;
  friend bool operator==(const TicketKey&, const TicketKey&) = default;
};
struct TicketKeyHash {
  std::size_t operator()(const TicketKey& k) const noexcept {
    const auto cid = k.button.cid();
    return k.source.hash() ^ (static_cast<std::size_t>(k.button.form()) << 16 | (cid ? cid->value : 0u));
  }
};
using PressTickets = std::unordered_map<TicketKey, runtime::button::PressTicket, TicketKeyHash>;

// The capture manager's state that the dispatch reads and writes; owned by
// the manager's future and touched only on its thread.
struct DispatchState {
  std::shared_ptr<DispatchOutputs> outputs;
  DispatchTimings timings;
  std::unordered_map<capture_common::SessionSource, ThumbwheelState, SourceHash> thumbwheel_states;
  PressTickets press_tickets;  // the open press of every gesture button
  SessionTable sessions;
  // Whether the inventory lists a route's device offline (asleep, out of
  // reach); none: never. A session gone from the plan for that stops as away.
  std::function<bool(const core::hid::route::DeviceRoute&)> listed_offline;
};

using HoldCountersWatch = rt::Watch<device::receiver_access::ReceiverClaims>::Receiver;
using PlanWatch = orchestrator::CapturePlanWatch::Receiver;

// Applies one message. True only when a `SessionEnded` was applied to a live
// entry: the manager then runs its sync pass. `io_open`: the device I/O gate
// is open now.
bool handle_manager_event(DispatchState& state, CaptureManagerEvent event, bool io_open,
                          const HoldCountersWatch& holds, const PlanWatch& plan, Clock::time_point now);
bool handle_manager_event(DispatchState& state, CaptureManagerEvent event, bool io_open,
                          const HoldCountersWatch& holds, const PlanWatch& plan);

// Brings a live entry in step with its plan entry (none: gone from the
// plan, and its session is stopped with `gone`): a changed capture stops the
// session; changed bindings alone are taken in place, keeping the epoch. A
// Stopping or Ended entry is left alone.
void resync_session(CaptureSessionEntry& entry, const orchestrator::CapturePlanEntry* plan_entry,
                    DispatchState& state, device::session::StopCause gone = device::session::StopCause::Stop);

// Discards what the dispatch and both workers still hold for `source`.
void forget_session_input(DispatchState& state, const capture_common::SessionSource& source);

// The actions point into the bindings (or at the horizontal defaults), so a
// turn copies no action.
struct ThumbwheelActions {
  const core::binding::Action* up = nullptr;
  const core::binding::Action* down = nullptr;
  std::uint8_t sensitivity = 14;
};
ThumbwheelActions thumbwheel_actions(const orchestrator::BindingFields& bindings);

void remove_press_ticket(PressTickets& tickets, const capture_common::SessionSource& source,
                         core::binding::BindingButton button);

}  // namespace quillfen::agent_core::watchers::gesture
