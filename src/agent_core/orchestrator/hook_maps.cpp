/*
 * Turns the configuration, the foreground application and the pointer context into the tables used
 * for mouse presses. `build_hook_maps` chooses the profile once and derives the tap table, the
 * gesture table and the pointer target from that choice, so the three agree. The builders work on
 * their arguments alone; only `install_hook_maps` touches shared state.
 */
#include "agent_core/orchestrator/hook_maps.hpp"

#include <array>

namespace quillfen::agent_core::orchestrator {

namespace {

using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::ButtonBindingTable;
using core::binding::ButtonDirectionTables;
using core::binding::DirectionActionTable;
using core::binding::GestureDirection;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;

using F = BindingButton::Form;

// Every named button must be listed: `build_tap_bindings` takes its defaults from here, and
// `build_plan_entry` reads several of them with `at`, which needs the entry to exist. A missing
// initializer would compile and leave a zero-valued form in its place.
constexpr std::array<F, BindingButton::named_count> named_buttons{
    F::LeftClick,     F::RightClick,         F::MiddleClick,          F::Back,          F::Forward,
    F::DpiToggle,     F::Thumbwheel,         F::ThumbwheelScrollUp,   F::ThumbwheelScrollDown,
    F::GestureButton, F::HapticPanel,        F::WheelTiltLeft,        F::WheelTiltRight,
};

// Without a device there are no configured bindings, which leaves the defaults for taps and
// nothing for gestures.
ButtonBindingTable effective_bindings(const core::config::Config& config, std::optional<std::string_view> device_key,
                                      std::optional<std::string_view> app_id) {
  if (!device_key) return {};
  return config.bindings_for(*device_key, app_id);
}

// `build_plan_entry` names the same three buttons in its own test; the two lists must stay in
// step.
bool is_hook_gesture_button(BindingButton b) {
  return b == F::MiddleClick || b == F::Back || b == F::Forward;
}

}  // namespace

ProfileChoice choose_pointer_profile(const core::config::AppSettings& settings,
                                     const std::optional<std::string>& foreground_app_id,
                                     const PointerWindow& pointer_context) {
  using Kind = PointerTarget::Kind;
  if (settings.mouse_profile_target == core::config::MouseProfileTarget::Focused) {
    return {foreground_app_id, std::nullopt};
  }
  switch (pointer_context.target.kind) {
    case Kind::Unsupported:
      return {foreground_app_id, std::nullopt};
    case Kind::Unknown:
      return {foreground_app_id, pointer_context.target};
    case Kind::Window:
    case Kind::NoWindow:
      break;
  }
  std::optional<std::string> app;
  // A window whose application is not identified gives no application id. It does not fall back to
  // the foreground application, as an unknown pointer does.
  if (pointer_context.target.kind == Kind::Window && pointer_context.app) app = pointer_context.app->id;
  return {std::move(app), pointer_context.target};
}

ButtonBindingTable build_tap_bindings(const core::config::Config& config, std::optional<std::string_view> device_key,
                                      std::optional<std::string_view> app_id) {
  ButtonBindingTable out;
  for (F form : named_buttons) out.emplace(form, Binding(core::binding::default_tap_action(form)));
  // The loop owns the returned table, so its bindings can be moved out. `insert_or_assign`
  // replaces the default placed above, where `emplace` would have kept it.
  for (auto& [button, binding] : effective_bindings(config, device_key, app_id)) {
    // A `Back` map with swipes only gets the default tap of `Back` as its `Click`, so a press
    // without a swipe still has an action.
    if (const DirectionActionTable* map = binding.gesture_map(); map && !map->contains(GestureDirection::Click)) {
      DirectionActionTable filled = *map;
      filled.emplace(GestureDirection::Click, core::binding::default_tap_action(button));
      out.insert_or_assign(button, Binding::gestures(std::move(filled)));
    } else {
      out.insert_or_assign(button, std::move(binding));
    }
  }
  return out;
}

ButtonDirectionTables build_gesture_maps(const core::config::Config& config,
                                         std::optional<std::string_view> device_key,
                                         std::optional<std::string_view> app_id) {
  ButtonDirectionTables out;
  for (const auto& [button, binding] : effective_bindings(config, device_key, app_id)) {
    // Gesture maps of other buttons are left to the capture plan, which makes its own sources for
    // the DPI, gesture and panel buttons.
    if (!is_hook_gesture_button(button)) continue;
    if (const DirectionActionTable* map = binding.gesture_map()) out.emplace(button, *map);
  }
  return out;
}

HookMaps empty_hook_maps() { return HookMaps{}; }

HookMaps build_hook_maps(const core::config::Config& config, const std::optional<std::string>& foreground_app_id,
                         const PointerWindow& pointer_context, const std::optional<std::string>& device_key) {
  // The empty value differs from a build without a device key, which would still hold the default
  // taps.
  if (device_key && config.device_disabled(*device_key)) return empty_hook_maps();
  ProfileChoice choice = choose_pointer_profile(config.app_settings, foreground_app_id, pointer_context);
  // Both views point into the parameters and `choice`, which outlive the two calls below.
  const std::optional<std::string_view> key = device_key ? std::optional<std::string_view>(*device_key) : std::nullopt;
  const std::optional<std::string_view> app =
      choice.app_id ? std::optional<std::string_view>(*choice.app_id) : std::nullopt;
  HookMaps maps;
  maps.device_key = device_key;
  maps.pointer_target = choice.target;
  maps.tap_bindings = build_tap_bindings(config, key, app);
  maps.gesture_maps = build_gesture_maps(config, key, app);
  return maps;
}

void install_hook_maps(const HookMapsLock& lock, HookMaps maps) {
  lock->replace(std::move(maps));
}

}  // namespace quillfen::agent_core::orchestrator
