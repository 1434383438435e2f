// The input-hook handler: for every button, wheel and motion event of a
// grabbed mouse it decides, on the hook thread and without waiting, whether
// the agent takes the event over (remapped buttons and gesture drags go to
// the button lifecycle worker, wheel motion to the smooth-scroll worker) or
// lets it through to the mouse's virtual mouse.
#pragma once

#include "agent_core/event_monitor.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "hook/linux/hook.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::runtime::hook {

inline constexpr std::string_view kTarget = "quillfen_agent_core::runtime::hook";

// What the event monitor keeps of an event while a client watches.
struct MonitorButton {
  std::string label;
  bool pressed = false;
  friend bool operator==(const MonitorButton&, const MonitorButton&) = default;
};
struct MonitorWheel {
  float x = 0;
  float y = 0;
  friend bool operator==(const MonitorWheel&, const MonitorWheel&) = default;
};
using MonitorEntry = std::variant<MonitorButton, MonitorWheel>;

// The input side of the event monitor: both calls are made on hook threads
// and must not wait (the ring is only tried, and an entry that cannot be
// stored at once is dropped).
class InputMonitor {
 public:
  virtual ~InputMonitor() = default;
  virtual bool recording() const noexcept = 0;
  virtual void try_record(MonitorEntry entry) noexcept = 0;
};

// The handler's side of the agent's event monitor.
class EventMonitorInput final : public InputMonitor {
 public:
  explicit EventMonitorInput(std::shared_ptr<event_monitor::EventMonitor> monitor) : monitor_(std::move(monitor)) {}
  bool recording() const noexcept override;
  void try_record(MonitorEntry entry) noexcept override;

 private:
  std::shared_ptr<event_monitor::EventMonitor> monitor_;
};

struct HandlerTimings {
  // A second gesture button takes the gesture over from a first one held
  // this long.
  std::chrono::seconds gesture_takeover{10};
};

// What one installation shares between its hook threads.
struct HandlerHandles {
  button::ButtonLifecycleProducer buttons;
  scroll::ScrollProducer scroll;
  std::shared_ptr<InputMonitor> monitor;  // may be null: nothing is recorded
  orchestrator::HookMapsLock hook_maps;
};

class InputHookHandler {
 public:
  InputHookHandler(HandlerHandles handles, rt::MpscSender<ActionRequest> actions, HandlerTimings timings = {});

  // True when the event is consumed. Called on hook threads only; each has
  // its own pairing state.
  bool on_input_event(const quillfen::hook::linux::HookEvent& event);
  // The calling hook thread stops: whatever it holds ends, and its wheel
  // animation goes.
  void on_hook_thread_end();

 private:
  struct ThreadState;
  ThreadState& thread_state();
  bool on_button(quillfen::hook::linux::ButtonEvent e);
  bool on_press(core::binding::BindingButton b, ThreadState& t);
  bool on_release(core::binding::BindingButton b, ThreadState& t);
  void on_motion(quillfen::hook::linux::MotionEvent e, ThreadState& t);
  bool on_scroll(const core::ScrollDelta& d);
  CapturedTarget captured(const std::optional<quillfen::hook::linux::pointer::PointerTarget>& target) const;

  HandlerHandles handles_;
  rt::MpscSender<ActionRequest> actions_;  // its only sender: the action worker ends with this handler
  HandlerTimings timings_;
  std::uint64_t id_;
};

// Builds the handler, starts `quillfen-action` and grabs the mice; none,
// after a WARN, when no hook could be installed.
std::optional<quillfen::hook::linux::HookHandle> install_input_hook(HandlerHandles handles, ActionExecutor executor,
                                                                    const quillfen::hook::linux::HookOptions& options = {});

}  // namespace quillfen::agent_core::runtime::hook
