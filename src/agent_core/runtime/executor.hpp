// The action executor: the one place where a bound action is classified and
// sent on. The Actions Ring becomes a trigger for the run loop, DPI and
// SmartShift become background device writes, browser navigation is
// debounced, everything else goes to the injector; before any of that but
// the ring, the pointer target captured with the input is checked again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_core/hardware/context.hpp"
#include "agent_core/hardware/background_write.hpp"
#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/target.hpp"
#include "core/binding/action.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::runtime {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "quillfen_agent_core::runtime";
inline constexpr std::size_t kActionQueueCapacity = 64;

// What the run loop opens an Actions Ring session for.
struct ActionRingTrigger {
  std::optional<std::string> device_key;
  friend bool operator==(const ActionRingTrigger&, const ActionRingTrigger&) = default;
};

struct ActionRequest {
  core::binding::Action action;
  CapturedTarget target;
};

// The X11 queries of the re-check; tests give their own.
struct PointerQueries {
  std::function<quillfen::hook::linux::pointer::PointerTarget()> window_under_pointer;
  std::function<bool(const quillfen::hook::linux::pointer::PointerTarget&)> active_window_matches;

  static std::shared_ptr<const PointerQueries> x11();
};

// The last dispatch of browser back and of browser forward, one slot each.
// Pure: every call takes the clock reading.
class NavigationDebounce {
 public:
  static constexpr std::chrono::milliseconds window{150};

  // The process's one table.
  static std::shared_ptr<NavigationDebounce> process();

  // Stamps `now` and gives the stamp, or none when the direction ran less
  // than 150 ms ago (a reading before the stamp counts as less).
  std::optional<Clock::time_point> begin(core::binding::ActionKind direction, Clock::time_point now);
  // Empties the slot if it still holds `stamp`.
  void withdraw(core::binding::ActionKind direction, Clock::time_point stamp);
  // Moves the slot from `stamp` to `now`, if it still holds `stamp`, so the
  // window runs from the end of the dispatch.
  void refresh(core::binding::ActionKind direction, Clock::time_point stamp, Clock::time_point now);

 private:
  std::optional<Clock::time_point>& slot(core::binding::ActionKind direction);
  std::mutex mutex_;
  std::array<std::optional<Clock::time_point>, 2> slots_;
};

// The record every caller of `execute_action` holds; copies share the
// `dpi_cycle` lock, the trigger channel and the debounce table.
struct ActionExecutor {
  orchestrator::DpiCycleLock dpi_cycle;
  hardware::context::HardwareContext hardware;
  mutable rt::UnboundedSender<ActionRingTrigger> ring_trigger;  // sending never blocks
  std::shared_ptr<const PointerQueries> queries = PointerQueries::x11();
  std::shared_ptr<NavigationDebounce> debounce = NavigationDebounce::process();
  // Where injectable actions go; `inject::execute` unless a test says.
  std::function<void(const core::binding::Action&)> inject;
  hardware::WriteTimings write_timings;
};

// Whether the action acts on the focused window rather than under the
// pointer: shortcuts, typing, scripts and commands.
bool focus_dependent(const core::binding::Action& action) noexcept;

TargetVerdict recheck_pointer_target(const CapturedTarget& target, const core::binding::Action& action,
                                     const PointerQueries& queries);
TargetVerdict recheck_pointer_target(const CapturedTarget& target, const core::binding::Action& action);

// Runs one action on the caller's thread; every outcome is a log event.
void execute_action(const ActionExecutor& executor, const core::binding::Action& action,
                    std::optional<std::string_view> device_key, const CapturedTarget& target);

// The body of `quillfen-action`: runs each request until every sender is
// gone and the queue is drained.
void action_worker_loop(rt::MpscReceiver<ActionRequest> receiver, ActionExecutor executor);

// The button worker's effects through an executor and the held-key table.
class ExecutorEffects final : public button::LifecycleEffects {
 public:
  explicit ExecutorEffects(ActionExecutor executor) : executor_(std::move(executor)) {}
  void execute(const core::binding::Action& action, std::optional<std::string_view> device_key,
               const CapturedTarget& target) override;
  TargetVerdict recheck(const CapturedTarget& target, const core::binding::Action& action) override;
  void update_held(std::optional<core::binding::KeyChord> previous,
                   std::optional<core::binding::KeyChord> next) override;

 private:
  ActionExecutor executor_;
};

}  // namespace quillfen::agent_core::runtime
