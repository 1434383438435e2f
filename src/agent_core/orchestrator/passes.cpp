/*
 * Turns incoming events into changes of the orchestrator's state, as coroutines that wait for the
 * mutex, run one synchronous operation under it and finish. Where something outside must hear of
 * the result, an inner scope ends the guard first, so the button sink and the accessibility flags
 * are served with the mutex free. The orchestrator handle is taken by value, so a suspended pass
 * keeps the shared state alive. The sink, snapshot, ring and haptics slot are plain references,
 * and the caller must keep them alive until the pass ends.
 */
#include "agent_core/orchestrator/passes.hpp"

#include <utility>

#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/apply_config.hpp"
#include "agent_core/orchestrator/apply_inventory.hpp"
#include "agent_core/orchestrator/capture_plan.hpp"
#include "agent_core/orchestrator/context_passes.hpp"
#include "agent_core/orchestrator/ring_opening.hpp"
#include "agent_core/orchestrator/state.hpp"

namespace quillfen::agent_core::orchestrator {

asio::awaitable<void> run_inventory_pass(SharedOrchestrator orchestrator,
                                         watchers::inventory::InventoryUpdate update,
                                         rt::MpscSender<watchers::inventory::Request>* confirmations) {
  SharedOrchestrator::Guard o = co_await orchestrator.lock();
  if (update.is_force_reapply()) {
    o->request_replay();
    co_return;
  }
  if (update.unavailable()) {
    o->mark_enumeration_unavailable();
    co_return;
  }
  // Reached only after the other two update kinds have returned, so the snapshot is dereferenced
  // without a further check.
  const auto& snapshot = *update.snapshot;
  apply_inventory(*o, snapshot.receivers, snapshot.standalone_devices, snapshot.open_failed);
  // Asked after the apply, which may change what is pending. The send does not wait, since the
  // mutex is still held here, and a refused request is simply dropped.
  if (confirmations && o->inventory_apply().awaits_confirmations()) {
    (void)confirmations->try_send(std::monostate{});
  }
}

asio::awaitable<void> run_foreground_pass(SharedOrchestrator orchestrator, std::optional<hook::ForegroundApp> app,
                                          ButtonEventSink& buttons) {
  bool switched = false;
  {
    SharedOrchestrator::Guard o = co_await orchestrator.lock();
    switched = switch_foreground_application(*o, app);
  }
  // Awaited outside the scope above: the sink may wait for queue room, and holding the mutex
  // meanwhile would stall the other passes.
  if (switched) co_await buttons.profile_changed();
}

asio::awaitable<void> run_pointer_pass(SharedOrchestrator orchestrator,
                                       std::optional<hook::linux::pointer::PointerWindow>& held,
                                       hook::linux::pointer::PointerWindow context, ButtonEventSink& buttons) {
  // Emptied before waiting for the lock, so the old context is not left in place while another
  // pass holds the mutex.
  held.reset();
  std::optional<hook::linux::pointer::PointerTarget> changed;
  {
    SharedOrchestrator::Guard o = co_await orchestrator.lock();
    changed = apply_pointer_context(*o, std::move(context));
  }
  if (changed) buttons.submit_target_changed(*changed);
}

asio::awaitable<void> run_camera_pass(SharedOrchestrator orchestrator, bool active) {
  SharedOrchestrator::Guard o = co_await orchestrator.lock();
  apply_camera_state(*o, active);
}

void run_input_monitoring_pass(observable::Observable& snapshot, bool granted) {
  snapshot.set_input_monitoring(granted);
}

asio::awaitable<void> run_accessibility_pass(SharedOrchestrator orchestrator, observable::Observable& snapshot,
                                             bool granted, bool hook_installed) {
  {
    SharedOrchestrator::Guard o = co_await orchestrator.lock();
    // The setter reports a change, so a repeated event with the same hook state leaves the capture
    // plan alone, while the flags below are published on each call.
    if (o->set_hook_installed(hook_installed)) refresh_capture_plan(*o);
  }
  snapshot.set_accessibility(granted, hook_installed);
}

asio::awaitable<bool> run_reload_pass(SharedOrchestrator orchestrator, core::config::Config next,
                                      std::shared_ptr<const std::atomic<bool>> stopped) {
  SharedOrchestrator::Guard o = co_await orchestrator.lock();
  // A stop read while the file was being read still wins, even when the
  // lock came at once.
  if (stopped && stopped->load()) co_return false;
  apply_config(*o, std::move(next));
  co_return true;
}

asio::awaitable<bool> run_manual_light_power_pass(SharedOrchestrator orchestrator,
                                                  core::hid::route::DeviceRoute route, bool on) {
  SharedOrchestrator::Guard o = co_await orchestrator.lock();
  co_return o->set_manual_light_power(route, on);
}

asio::awaitable<void> run_ring_trigger_pass(action_ring::ActionRing& ring, SharedOrchestrator orchestrator,
                                            action_ring::HapticCheckSlot& haptics,
                                            std::optional<std::string> device_key) {
  // Closing needs no orchestrator state, so a trigger that closes a ring returns without waiting
  // for the mutex.
  if (ring.close_open_ring()) co_return;
  SharedOrchestrator::Guard o = co_await orchestrator.lock();
  open_ring_session(ring, *o, haptics, device_key);
}

}  // namespace quillfen::agent_core::orchestrator
