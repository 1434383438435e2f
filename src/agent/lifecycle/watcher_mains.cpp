/*
 * Builds the bodies of the gesture, host-switch and keyboard watchers from the start-up record and
 * starts them through a spawner that asks the thread gate first. The run loop calls this at its
 * start and again when a replacement falls through, so the record is only read and stays usable
 * for another set.
 */
#include "agent/lifecycle/watcher_mains.hpp"

#include <memory>
#include <string>

#include "agent_core/watchers/gesture/capture_manager.hpp"
#include "agent_core/watchers/gesture/dispatch.hpp"
#include "agent_core/watchers/host_switch.hpp"
#include "agent_core/watchers/keyboard.hpp"

namespace quillfen::agent::lifecycle {

namespace watchers = agent_core::watchers;

// Subscriptions are made afresh on each call, so restarted watchers do not depend on receivers
// that the previous set took with it.
watchers::WatcherMains watcher_mains(const startup::StartupRecord& record) {
  const auto& shared = record.shared;
  auto outputs = std::make_shared<watchers::gesture::RuntimeOutputs>(record.handles.buttons, record.handles.executor(),
                                                                     record.scroll_input);
  return watchers::WatcherMains{
      .gesture = watchers::gesture::gesture_watcher_main(watchers::gesture::GestureWatcherInputs{
          .outputs = std::move(outputs),
          .dispatch = {},
          .plan = shared.capture_plan.subscribe(),
          .hardware = record.handles.hardware,
          .holds = shared.receiver_access.subscribe(),
          .timings = {},
          .inventory = record.observable,
      }),
      .host_switch = watchers::host_switch::host_switch_main(watchers::host_switch::HostSwitchInputs{
          .links = shared.host_switch_links.subscribe(),
          .access = shared.receiver_access,
          .gate = shared.light.gate,
          .cache = shared.channel_cache,
          .pool = shared.light.channel_pool,
          .timings = {},
          .inventory = record.observable,
      }),
      .keyboard = watchers::keyboard::keyboard_main(watchers::keyboard::KeyboardInputs{
          .buttons = record.handles.buttons,
          .keys = shared.key_table.subscribe(),
          .access = shared.receiver_access,
          .cache = shared.channel_cache,
          .gate = shared.light.gate,
          .timings = {},
          .inventory = record.observable,
      }),
  };
}

watchers::RuntimeSpawner gated_spawner(const startup::ThreadGate& gate) {
  // The gate is captured by reference and must outlive the spawner. A refusal becomes the error of
  // the result, and no thread is started for that name.
  return [&gate](std::string_view name, watchers::RuntimeBody body) -> std::expected<void, std::error_code> {
    if (auto refused = gate(name)) return std::unexpected(refused);
    return watchers::spawn_with_runtime(name, std::move(body));
  };
}

watchers::WatcherHandles spawn_watchers(const startup::StartupRecord& record, const startup::ThreadGate& gate) {
  watchers::WatcherSlot slot;
  watchers::spawn_watcher_threads(slot, watcher_mains(record), gated_spawner(gate));
  // The slot is only a landing place: the handles move to the caller, who has to drain them.
  return std::move(*slot);
}

}  // namespace quillfen::agent::lifecycle
