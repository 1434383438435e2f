// The tables derived from the bindings that the input side reads: the hook
// maps and the DPI cycle (behind blocking read-write cells), the keyboard
// shortcut bindings, the host-switch links, the capture plan and the
// keyboard key table (published through watches, only when they change).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_core/orchestrator/table_cell.hpp"
#include "core/binding/binding.hpp"
#include "core/config/keyboard.hpp"
#include "core/hid/route.hpp"
#include "device/session/capture_plan.hpp"
#include "hook/linux/pointer.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::orchestrator {

// The pointer target in force; none where the profile does not follow the
// pointer.
using PointerTargetInForce = std::optional<hook::linux::pointer::PointerTarget>;

// Equal kinds, and for a window the same two numbers.
bool same_target(const PointerTargetInForce& a, const PointerTargetInForce& b) noexcept;

// What the OS input-hook handler looks buttons up in.
struct HookMaps {
  std::optional<std::string> device_key;  // none: no device active, or it is disabled
  PointerTargetInForce pointer_target;
  core::binding::ButtonBindingTable tap_bindings;
  core::binding::ButtonDirectionTables gesture_maps;  // gesture buttons among MiddleClick, Back and Forward

  friend bool operator==(const HookMaps&, const HookMaps&) = default;
};

using HookMapsLock = SharedTable<HookMaps>;

struct DpiCycleEntry {
  std::vector<std::uint16_t> presets;  // configuration order; may be empty
  core::hid::route::DeviceRoute route;
  std::uint64_t position = 0;  // the preset applied last

  friend bool operator==(const DpiCycleEntry&, const DpiCycleEntry&) = default;
};

// What a DPI action writes, chosen under the `dpi_cycle` lock.
struct DpiSelection {
  std::uint16_t dpi = 0;
  core::hid::route::DeviceRoute route;
  friend bool operator==(const DpiSelection&, const DpiSelection&) = default;
};

// What a DPI action logs (field `action`) when it selects nothing.
inline constexpr std::string_view no_dpi_presets_message = "no DPI presets configured for active device — press ignored";

struct DpiCycle {
  std::optional<std::string> device_key;  // the active device
  std::unordered_map<std::string, DpiCycleEntry> entries;

  // `CycleDpiPresets`: moves `position` to the next preset, wrapping. None
  // (position kept) when there is no entry for `device` (or, without one,
  // for `device_key`) or its preset list is empty.
  std::optional<DpiSelection> cycle(std::optional<std::string_view> device);
  // `SetDpiPreset`: stores `index`, capped at the last preset. None as above.
  std::optional<DpiSelection> set_preset(std::optional<std::string_view> device, std::uint8_t index);

  friend bool operator==(const DpiCycle&, const DpiCycle&) = default;

 private:
  DpiCycleEntry* entry_for(std::optional<std::string_view> device);
};

using DpiCycleLock = SharedTable<DpiCycle>;

// A copy of the configuration's keyboard shortcut bindings.
using KeyboardBindings = core::config::KeyboardBindings;
using KeyboardBindingsLock = SharedTable<KeyboardBindings>;

struct HostSwitchLink {
  core::hid::route::DeviceRoute keyboard_route;
  std::vector<core::hid::route::DeviceRoute> target_routes;  // the listed devices present, in list order
  friend bool operator==(const HostSwitchLink&, const HostSwitchLink&) = default;
};

using HostSwitchLinks = std::shared_ptr<const std::vector<HostSwitchLink>>;

// The keys of one keyboard that its capture session diverts.
struct KeyTable {
  std::string device_key;
  core::hid::route::DeviceRoute route;
  std::map<std::uint16_t, core::binding::BindingButton> keys;  // each value is `Control` of its id
  core::binding::ButtonBindingTable tap_bindings;
  // The keyboard is connected. One that is not is armed when it comes back:
  // until then it cannot answer.
  bool online = false;
  friend bool operator==(const KeyTable&, const KeyTable&) = default;

  // The keys as the keyboard capture session reads them.
  device::session::KeyboardKeyTable session_keys() const;
};

// Absent (null): no keyboard keys are captured.
using KeyTableValue = std::shared_ptr<const KeyTable>;

// What a device's capture session diverts and re-arms on. In `device`, the
// gesture sources are the gesture-capable controls (0xC3, 0x1A0) and the
// gesture buttons the DPI controls, each as `DpiToggle`.
struct CaptureFields {
  std::string device_key;  // the device's identity key
  device::session::GestureCaptureRequest device;
  core::hid::route::DeviceRoute route;
  std::uint64_t rearm_generation = 0;

  friend bool operator==(const CaptureFields&, const CaptureFields&) = default;
};

// How the captured input of a device maps to bindings.
struct BindingFields {
  std::string config_key;
  PointerTargetInForce pointer_target;
  core::binding::ButtonBindingTable tap_bindings;
  core::binding::ButtonDirectionTables gesture_sources;  // each with every direction
  std::uint8_t thumbwheel_sensitivity = 14;

  // The pointer target's numbers count only for a window.
  friend bool operator==(const BindingFields& a, const BindingFields& b) {
    return a.config_key == b.config_key && same_target(a.pointer_target, b.pointer_target) &&
           a.tap_bindings == b.tap_bindings && a.gesture_sources == b.gesture_sources &&
           a.thumbwheel_sensitivity == b.thumbwheel_sensitivity;
  }
};

struct CapturePlanEntry {
  CaptureFields capture;
  BindingFields bindings;

  // Publication compares everything; a session re-arms only on a change of
  // what it captures (`capture_eq`).
  friend bool operator==(const CapturePlanEntry&, const CapturePlanEntry&) = default;
  bool capture_eq(const CapturePlanEntry& other) const { return capture == other.capture; }
};

using CapturePlan = std::shared_ptr<const std::vector<CapturePlanEntry>>;

// The three watches' initial values: empty lists, no key table.
CapturePlan empty_capture_plan();
HostSwitchLinks empty_host_switch_links();

using CapturePlanWatch = rt::Watch<CapturePlan>;
using KeyTableWatch = rt::Watch<KeyTableValue>;
using HostSwitchLinksWatch = rt::Watch<HostSwitchLinks>;

}  // namespace quillfen::agent_core::orchestrator
