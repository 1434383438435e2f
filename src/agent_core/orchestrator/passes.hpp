// The orchestrator's passes as their owners run them: each takes the lock,
// runs the pass, releases the lock and then tells or publishes what follows.
// The run loop, the input hook's lifecycle and the IPC server hold only a
// `SharedOrchestrator` and these.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "agent_core/action_ring.hpp"
#include "agent_core/orchestrator/shared_orchestrator.hpp"
#include "agent_core/watchers/inventory.hpp"
#include "core/config/config.hpp"
#include "core/hid/route.hpp"
#include "hook/app.hpp"
#include "hook/linux/pointer.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::observable {
class Observable;
}

namespace quillfen::agent_core::orchestrator {

// What the context passes tell the button lifecycle worker, after the
// orchestrator's mutex is released.
class ButtonEventSink {
 public:
  virtual ~ButtonEventSink() = default;
  // `TargetChanged` with the new target, offered without waiting (a full
  // queue invalidates presses and drops it).
  virtual void submit_target_changed(const hook::linux::pointer::PointerTarget& target) = 0;
  // The profile in force changed: presses begun under the old one are void.
  // Raises the invalidation epoch and queues `ProfileChanged`, waiting for
  // room when the queue is full.
  virtual asio::awaitable<void> profile_changed() = 0;
};

// One inventory watcher message: a snapshot goes to the apply pass (and
// asks the watcher for a confirming pass while confirmations are pending),
// `Unavailable` marks enumeration unavailable, and `ForceReapply` makes the
// next apply pass replay every online device.
asio::awaitable<void> run_inventory_pass(SharedOrchestrator orchestrator,
                                         watchers::inventory::InventoryUpdate update,
                                         rt::MpscSender<watchers::inventory::Request>* confirmations);

// The context passes; the pointer pass first empties the held pointer
// context.
asio::awaitable<void> run_foreground_pass(SharedOrchestrator orchestrator, std::optional<hook::ForegroundApp> app,
                                          ButtonEventSink& buttons);
asio::awaitable<void> run_pointer_pass(SharedOrchestrator orchestrator,
                                       std::optional<hook::linux::pointer::PointerWindow>& held,
                                       hook::linux::pointer::PointerWindow context, ButtonEventSink& buttons);
asio::awaitable<void> run_camera_pass(SharedOrchestrator orchestrator, bool active);

// Publishes the input-monitoring grant; takes no orchestrator lock.
void run_input_monitoring_pass(observable::Observable& snapshot, bool granted);

// The input hook installed or removed: the capture plan follows, then the
// accessibility flags are published.
asio::awaitable<void> run_accessibility_pass(SharedOrchestrator orchestrator, observable::Observable& snapshot,
                                             bool granted, bool hook_installed);

// A reloaded configuration. A stop raised by the time the lock is held
// gives the lock up unapplied: false. Once applied, nothing waits.
asio::awaitable<bool> run_reload_pass(SharedOrchestrator orchestrator, core::config::Config next,
                                      std::shared_ptr<const std::atomic<bool>> stopped);

// Records a light's manual power choice; false when no managed light has
// that route.
asio::awaitable<bool> run_manual_light_power_pass(SharedOrchestrator orchestrator,
                                                  core::hid::route::DeviceRoute route, bool on);

// A ring trigger: closes an open ring with actions, else opens one.
asio::awaitable<void> run_ring_trigger_pass(action_ring::ActionRing& ring, SharedOrchestrator orchestrator,
                                            action_ring::HapticCheckSlot& haptics,
                                            std::optional<std::string> device_key);

}  // namespace quillfen::agent_core::orchestrator
