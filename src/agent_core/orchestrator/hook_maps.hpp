// The hook maps: what a press of each mouse button does, and which buttons
// swipe, for the active device and the application whose profile is in
// force. Built whole and swapped into the shared `hook_maps` cell.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent_core/orchestrator/tables.hpp"
#include "core/config/config.hpp"

namespace quillfen::agent_core::orchestrator {

// The application whose bindings apply and the pointer target in force.
struct ProfileChoice {
  std::optional<std::string> app_id;
  PointerTargetInForce target;
  friend bool operator==(const ProfileChoice&, const ProfileChoice&) = default;
};

// With `focused`, or where the session has no pointer queries, the
// foreground application and no target; an unidentified pointer keeps the
// foreground application with its target; a window or the desktop brings
// its own application (none for the desktop).
ProfileChoice choose_pointer_profile(const core::config::AppSettings& settings,
                                     const std::optional<std::string>& foreground_app_id,
                                     const hook::linux::pointer::PointerWindow& pointer_context);

// The 13 defaults, with the device's effective bindings for `app_id` laid
// over them; a gesture map without `Click` gets the button's default tap.
core::binding::ButtonBindingTable build_tap_bindings(const core::config::Config& config,
                                                     std::optional<std::string_view> device_key,
                                                     std::optional<std::string_view> app_id);

// The gesture-map bindings of `MiddleClick`, `Back` and `Forward`, unchanged.
core::binding::ButtonDirectionTables build_gesture_maps(const core::config::Config& config,
                                                        std::optional<std::string_view> device_key,
                                                        std::optional<std::string_view> app_id);

// The value for the active device key (none when no device is active). A
// device whose entry is disabled gets the empty value: nothing remapped.
HookMaps build_hook_maps(const core::config::Config& config, const std::optional<std::string>& foreground_app_id,
                         const hook::linux::pointer::PointerWindow& pointer_context,
                         const std::optional<std::string>& device_key);

// Swaps the value in; the old one is destroyed later, never by a reader.
void install_hook_maps(const HookMapsLock& lock, HookMaps maps);

// The value the cell starts with: no device, no target, no bindings.
HookMaps empty_hook_maps();

}  // namespace quillfen::agent_core::orchestrator
