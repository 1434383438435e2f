/*
 * Turns a trigger into either a closed ring or a new session. The coroutine first lets the ring
 * close an open session, and only when there was none does it wait for the orchestrator's lock.
 * Under that lock it picks the acting device and the layout for the foreground application, points
 * the haptics cell at the device, and hands a filled session to the ring, which publishes it. A
 * layout is split into what the overlay draws and the actions run on activation, both keyed by
 * position.
 */
#include "agent_core/action_ring_opening.hpp"

#include <algorithm>

#include "agent_core/orchestrator/state.hpp"
#include "core/config/identity.hpp"

namespace quillfen::agent_core::action_ring {

using core::binding::Action;
using core::binding::action_ring::RingIcon;

RingIcon default_icon(core::binding::ActionKind kind) noexcept {
  using K = core::binding::ActionKind;
  using I = RingIcon;
  switch (kind) {
    case K::None: return I::Ban;
    case K::LeftClick:
    case K::RightClick: return I::Pointer;
    case K::MiddleClick: return I::Mouse;
    case K::MouseBack: return I::MouseBack;
    case K::MouseForward: return I::MouseForward;
    case K::Copy: return I::Copy;
    case K::Paste: return I::Paste;
    case K::Cut: return I::Cut;
    case K::Undo: return I::Undo;
    case K::Redo: return I::Redo;
    case K::SelectAll: return I::SelectAll;
    case K::Find: return I::Search;
    case K::Save: return I::Save;
    case K::BrowserBack: return I::ArrowLeft;
    case K::BrowserForward: return I::ArrowRight;
    case K::NewTab: return I::NewTab;
    case K::CloseTab: return I::CloseTab;
    case K::ReopenTab: return I::ReopenTab;
    case K::NextTab: return I::NextTab;
    case K::PrevTab: return I::PreviousTab;
    case K::ReloadPage: return I::Reload;
    case K::MissionControl: return I::Grid;
    case K::AppExpose: return I::Layers;
    case K::PreviousDesktop: return I::PreviousDesktop;
    case K::NextDesktop: return I::NextDesktop;
    case K::ShowDesktop:
    case K::Sleep: return I::Monitor;
    case K::LaunchpadShow:
    case K::OpenApplication: return I::Applications;
    case K::LockScreen: return I::Lock;
    case K::Screenshot:
    case K::CaptureRegion: return I::Camera;
    case K::PlayPause: return I::Play;
    case K::NextTrack: return I::NextTrack;
    case K::PrevTrack: return I::PreviousTrack;
    case K::VolumeUp: return I::Volume;
    case K::VolumeDown: return I::VolumeDown;
    case K::MuteVolume: return I::Mute;
    case K::CycleDpiPresets:
    case K::SetDpiPreset: return I::Gauge;
    case K::ToggleSmartShift: return I::Refresh;
    case K::ScrollUp: return I::ArrowUp;
    case K::ScrollDown: return I::ArrowDown;
    case K::HorizontalScrollLeft: return I::ScrollLeft;
    case K::HorizontalScrollRight: return I::ScrollRight;
    case K::CustomShortcut:
    case K::TypeText:
    case K::Workflow:
    case K::HoldShortcut: return I::Keyboard;
    case K::RunAppleScript:
    case K::RunShellCommand: return I::Terminal;
    case K::ShowActionsRing: return I::Grid;
  }
  // The switch has no default label, so a kind without a case of its own ends here and shows Ban.
  return I::Ban;
}

// Both maps receive the same positions, so a drawn slot has an action behind it. A Copy action
// with neither label nor icon configured gives the action's own label, custom_label false and the
// Copy icon.
RingContent ring_content(const core::binding::action_ring::ActionRingLayout& layout) {
  RingContent out;
  for (const auto& [position, entry] : layout.slots) {
    const Action& action = entry.action.action();
    out.actions.emplace(position, action);
    RingSlot slot;
    // Presence decides, not content: a configured label that is empty still counts as custom and
    // is shown as it is.
    slot.custom_label = entry.label.has_value();
    slot.label = entry.label ? *entry.label : action.label();
    slot.icon = entry.icon ? *entry.icon : default_icon(action.kind());
    out.entries.emplace(position, std::move(slot));
  }
  return out;
}

}  // namespace quillfen::agent_core::action_ring

namespace quillfen::agent_core::action_ring {

// Keeps plain pointers to the device and layout until the session is filled, so the orchestrator
// must not change during the call; the coroutine below holds its guard for that. Each early return
// leaves the ring and the haptics cell untouched.
void open_ring_session(ActionRing& ring, const orchestrator::Orchestrator& o, HapticCheckSlot& haptics,
                       const std::optional<std::string>& device_key, Clock::time_point now) {
  const orchestrator::ManagedDevice* device = nullptr;
  // A key that matches no device opens nothing; it does not fall back to the active device. The
  // raw HID exclusion applies only to that fallback, not to a device named by key.
  if (device_key) {
    const std::vector<orchestrator::ManagedDevice>& devices = o.devices();
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const orchestrator::ManagedDevice& d) {
                             return core::config::identity::same_device_key(d.key, *device_key);
                           });
    if (it != devices.end()) device = &*it;
  } else if (const orchestrator::ManagedDevice* active = o.active_device(); active && !active->is_raw_hid()) {
    device = active;
  }
  if (!device) return;

  const core::config::DeviceEntry* entry = o.device_table(*device);
  // A named local, because the settings reference and the layout pointer may point into it until
  // the function ends.
  const core::binding::action_ring::ActionRingConfig defaults;
  const core::binding::action_ring::ActionRingConfig& settings = entry ? entry->action_ring : defaults;
  std::optional<std::string_view> app;
  if (o.foreground_app_id()) app = *o.foreground_app_id();
  const core::binding::action_ring::ActionRingLayout* layout = settings.layout_for(app);
  if (!layout || layout->slots.empty()) return;

  // Capabilities that are not known count as no haptics.
  const bool plays = settings.haptics && device->online && device->capabilities &&
                     device->capabilities->haptic_feedback;
  // Set even when no cues will play, so a route left by an earlier session is cleared. It comes
  // before the reset, whose wake-up then finds the new route in place.
  haptics.set(plays ? device->route : std::nullopt);
  ring.reset_haptics();

  RingContent content = ring_content(*layout);
  RingSession session;
  session.device_key = device->key;
  session.language = o.config().app_settings.language;
  // Drawn only after the early returns, so an opening that fails uses up no id.
  session.invocation_id = ring.take_invocation_id();
  session.entries = std::move(content.entries);
  session.opened_at = now;
  session.haptics_route = haptics.get();
  session.actions = std::move(content.actions);
  ring.open_session(std::move(session));
}

asio::awaitable<void> open_actions_ring(ActionRing& ring, orchestrator::SharedOrchestrator orchestrator,
                                        HapticCheckSlot& haptics, std::optional<std::string> device_key) {
  // The same trigger closes an open ring, and does so without waiting for the orchestrator's lock.
  if (ring.close_open_ring()) co_return;
  orchestrator::SharedOrchestrator::Guard o = co_await orchestrator.lock();
  open_ring_session(ring, *o, haptics, device_key);
}

}  // namespace quillfen::agent_core::action_ring
