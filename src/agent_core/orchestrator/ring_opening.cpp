/*
 * Builds a ring session from the device, its settings and the foreground application, then hands
 * it to the ring. The early returns come before the haptics slot or the ring is touched, so a
 * trigger that opens nothing changes nothing. After them the order matters: the slot is filled
 * first, because the session copies its route from there. The orchestrator is only read, and must
 * stay locked while pointers into its devices and configuration are in use.
 */
#include "agent_core/orchestrator/ring_opening.hpp"

#include <algorithm>

#include "agent_core/action_ring_opening.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "core/config/identity.hpp"

namespace quillfen::agent_core::orchestrator {

using action_ring::ActionRing;
using action_ring::Clock;
using action_ring::HapticCheckSlot;
using action_ring::RingContent;
using action_ring::RingSession;

void open_ring_session(ActionRing& ring, const Orchestrator& o, HapticCheckSlot& haptics,
                       const std::optional<std::string>& device_key, Clock::time_point now) {
  const ManagedDevice* device = nullptr;
  // A given key that matches no device leaves the pointer null; it does not fall back to the
  // active device. The fallback skips raw HID devices.
  if (device_key) {
    const std::vector<ManagedDevice>& devices = o.devices();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const ManagedDevice& d) { return core::config::identity::same_device_key(d.key, *device_key); });
    if (it != devices.end()) device = &*it;
  } else if (const ManagedDevice* active = o.active_device(); active && !active->is_raw_hid()) {
    device = active;
  }
  if (!device) return;

  const core::config::DeviceEntry* entry = o.device_table(*device);
  // A named local because the settings reference below may bind to it and the layout pointer may
  // point into it until the content is built.
  const core::binding::action_ring::ActionRingConfig defaults;
  const core::binding::action_ring::ActionRingConfig& settings = entry ? entry->action_ring : defaults;
  std::optional<std::string_view> app;
  if (o.foreground_app_id()) app = *o.foreground_app_id();
  const core::binding::action_ring::ActionRingLayout* layout = settings.layout_for(app);
  if (!layout || layout->slots.empty()) return;

  const bool plays = settings.haptics && device->online && device->capabilities &&
                     device->capabilities->haptic_feedback;
  // Written on each opening, so a device that cannot play replaces an earlier device's route with
  // none.
  haptics.set(plays ? device->route : std::nullopt);
  ring.reset_haptics();

  RingContent content = action_ring::ring_content(*layout);
  RingSession session;
  session.device_key = device->key;
  session.language = o.config().app_settings.language;
  session.invocation_id = ring.take_invocation_id();
  session.entries = std::move(content.entries);
  session.opened_at = now;
  session.haptics_route = haptics.get();
  session.actions = std::move(content.actions);
  ring.open_session(std::move(session));
}

}  // namespace quillfen::agent_core::orchestrator
