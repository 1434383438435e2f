/*
 * Swaps in a new configuration and brings what depends on it up to date. Preferences and the
 * active device come first, then the hook maps and input tables, and last the writes to devices
 * that are online and have a route. The replaced configuration is kept until the end to tell which
 * Fn-lock settings changed.
 */
#include "agent_core/orchestrator/apply_config.hpp"

#include "agent_core/orchestrator/apply_inventory.hpp"
#include "agent_core/orchestrator/hook_maps.hpp"
#include "agent_core/orchestrator/input_tables.hpp"
#include "agent_core/orchestrator/writes.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using hidpp::feature::hires_wheel::WheelModeChange;

std::optional<bool> configured_fn_lock(const core::config::Config& config, const ManagedDevice& device) {
  const auto it = config.devices.find(device.key);
  if (it == config.devices.end()) return std::nullopt;
  return it->second.fn_lock;
}

// True only for a device whose entry has light settings with auto_camera on; a missing entry or
// light section gives false.
bool keeps_manual_choice(const core::config::Config& config, const std::string& key) {
  const auto it = config.devices.find(key);
  return it != config.devices.end() && it->second.light && it->second.light->auto_camera;
}

}  // namespace

void apply_config(Orchestrator& o, core::config::Config next) {
  core::config::Config old = o.replace_config(std::move(next));
  // Refers to the configuration held by the orchestrator, since next has been moved from.
  const core::config::Config& config = o.config();
  o.shared().scroll_preferences->store(pack_scroll_preferences(config.app_settings));
  o.snapshot_.set_launch_at_login(config.app_settings.launch_at_login);
  o.retain_manual_light_power([&](const std::string& key) { return keeps_manual_choice(config, key); });

  // Must come before the hook maps, which are built from the active device's key.
  o.set_active_device(choose_active_device(config, o.devices()));
  install_hook_maps(o.shared().hook_maps,
                    build_hook_maps(config, o.foreground_app_id(), o.pointer_context(), o.active_device_key()));
  rebuild_input_tables(o);

  auto current = [](const ManagedDevice& d) { return d.online && d.route; };
  for (const ManagedDevice& d : o.devices()) {
    if (!current(d)) continue;
    if (std::optional<WheelModeChange> change = wheel_change_to_write(o, d, configured_wheel_mode(config.devices, d))) {
      start_wheel_mode_write(o.shared(), d, *change);
    } else {
      QF_DEBUG(kTarget, "no configured wheel mode fields — write skipped");
    }
  }
  for (const ManagedDevice& d : o.devices()) {
    if (!current(d)) continue;
    const std::optional<bool> wanted = configured_fn_lock(config, d);
    // Written only when a value is set and differs from the old one: going from false to true
    // writes, an unchanged true does not, and neither does a device with no entry left.
    if (wanted && wanted != configured_fn_lock(old, d)) start_fn_lock_write(o.shared(), d, *wanted);
  }
  for (const ManagedDevice& d : o.devices()) {
    if (!current(d) || !d.light) continue;
    const core::config::DeviceEntry* table = o.device_table(d);
    if (!table || !table->light) continue;
    // A copy, because the power state from light_power replaces enabled for this write only; the
    // configuration keeps its own value.
    core::config::LightSettings light = *table->light;
    light.enabled = light_power(o, d, light);
    start_light_reapply(o.shared(), d, light);
  }
}

}  // namespace quillfen::agent_core::orchestrator
