/*
 * Works out what a device should be written from its configuration, per-link overrides and
 * capabilities, then hands the values to background jobs. `connect_writes` only gathers values and
 * `start_connect_writes` only starts jobs, so a caller can compare or adjust the settings in
 * between. Neither looks at the kernel's driver: the wheel change has to pass through
 * `wheel_change_to_write` first for the resolution to be left out.
 */
#include "agent_core/orchestrator/writes.hpp"

#include <fmt/format.h>

#include "agent_core/hardware/fn_lock_write.hpp"
#include "agent_core/hardware/light/workers.hpp"
#include "agent_core/hardware/lighting.hpp"
#include "agent_core/hardware/volatile_reapply.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::config::ScrollResolution;
using core::hid::route::DeviceRoute;
using core::hid::route::RouteKey;
using hidpp::feature::hires_wheel::WheelModeChange;
using hidpp::feature::hires_wheel::WheelResolution;

WheelResolution wheel_resolution(ScrollResolution r) noexcept {
  return r == ScrollResolution::High ? WheelResolution::High : WheelResolution::Low;
}

// The result points into `table`, so it must not outlive that configuration. Null means that the
// table's own values apply.
const core::config::LinkOverrides* link_overrides(const core::config::DeviceEntry& table, const ManagedDevice& device) {
  const auto it = table.links.find(link_key(device.route_key()));
  return it == table.links.end() ? nullptr : &it->second.overrides;
}

// Tests whether the override is present, not its value, so an override of false or 0 still wins. A
// link DPI of 800 over a table DPI of 1600 gives 800; with neither set the result is empty and the
// setting is not written.
template <class T>
std::optional<T> overridden(const core::config::LinkOverrides* link, std::optional<T> core::config::LinkOverrides::*field,
                            const std::optional<T>& table_value) {
  if (link && (link->*field)) return link->*field;
  return table_value;
}

}  // namespace

// The ids are lower-case hex padded to four digits: 0x12a and 0xb give "direct:012a:000b". The
// links map is searched for exactly this text, so a change of format would make existing entries
// stop matching.
std::string link_key(const RouteKey& route_key) {
  if (const auto* direct = std::get_if<RouteKey::Direct>(&route_key.value)) {
    return fmt::format("direct:{:04x}:{:04x}", direct->vendor_id, direct->product_id);
  }
  return route_key.to_string();
}

std::optional<WheelModeChange> configured_wheel_mode(const core::config::Devices& devices,
                                                     const ManagedDevice& device) {
  // Until the capabilities are known, no wheel change can be chosen.
  if (!device.capabilities) return std::nullopt;
  const core::config::Capabilities& caps = *device.capabilities;
  const auto it = devices.find(device.key);
  if (it == devices.end()) {
    // A device without a table still gets an explicit "not inverted", which replaces an inversion
    // the wheel may hold. Resolution has no such default and is left alone.
    if (caps.scroll_inversion) return WheelModeChange{WheelModeChange::Inversion{false}};
    return std::nullopt;
  }
  const core::config::DeviceEntry& table = it->second;
  const core::config::LinkOverrides* link = link_overrides(table, device);
  std::optional<ScrollResolution> resolution;
  if (caps.hires_wheel) {
    resolution = overridden(link, &core::config::LinkOverrides::scroll_resolution, table.scroll_resolution);
  }
  if (caps.scroll_inversion) {
    // Unlike the resolution, the inversion always has a value here, so a wheel that supports it
    // always gets a change. A link override of false beats a table value of true.
    const bool inverted = link && link->invert_scroll ? *link->invert_scroll : table.invert_scroll;
    if (resolution) return WheelModeChange{WheelModeChange::ResolutionAndInversion{wheel_resolution(*resolution), inverted}};
    return WheelModeChange{WheelModeChange::Inversion{inverted}};
  }
  if (resolution) return WheelModeChange{WheelModeChange::Resolution{wheel_resolution(*resolution)}};
  return std::nullopt;
}

namespace {

// False also covers the cases where the answer cannot be found: no route, no transport or no cache
// entry serving the route. The caller then writes the whole change.
bool kernel_drives(const SharedHandles& shared, const ManagedDevice& device) {
  if (!device.route || !shared.light.transport) return false;
  const auto entries = shared.channel_cache.entries();
  const auto* entry = device::inventory::channel_cache::find_serving_entry(entries, *device.route);
  return entry && shared.light.transport->kernel_drives_hidpp(entry->node);
}

}  // namespace

std::optional<WheelModeChange> wheel_change_to_write(Orchestrator& orchestrator, const ManagedDevice& device,
                                                     std::optional<WheelModeChange> change) {
  // An inversion alone has no resolution to remove, so it skips the driver lookup and leaves the
  // one-time notice unused.
  if (!change || std::holds_alternative<WheelModeChange::Inversion>(change->value)) return change;
  if (!kernel_drives(orchestrator.shared(), device)) return change;
  // Reached only when a resolution is really being dropped. `device.route` can be dereferenced
  // below because `kernel_drives` returns false without one.
  if (orchestrator.first_kernel_wheel_notice(device.key)) {
    QF_INFO(kTarget, "the kernel's HID++ driver manages this wheel's resolution — scroll_resolution is not applied",
            {{"device", device.key}, {"route", device.route->to_string()}});
  }
  // High resolution with inversion on becomes inversion on alone; a change of resolution alone
  // leaves nothing to write.
  if (const auto* both = std::get_if<WheelModeChange::ResolutionAndInversion>(&change->value)) {
    return WheelModeChange{WheelModeChange::Inversion{both->inverted}};
  }
  return std::nullopt;
}

bool light_power(const Orchestrator& orchestrator, const ManagedDevice& device,
                 const core::config::LightSettings& settings) {
  if (!settings.auto_camera) return settings.enabled;
  const std::map<std::string, bool>& manual = orchestrator.manual_light_power();
  // A stored "off" counts as a choice too: with manual off, camera active and `enabled` true, the
  // result is off.
  if (const auto it = manual.find(device.key); it != manual.end()) return it->second;
  return orchestrator.camera_active().value_or(settings.enabled);
}

std::optional<ConnectWrites> connect_writes(const Orchestrator& orchestrator, const ManagedDevice& device) {
  const core::config::DeviceEntry* table = orchestrator.device_table(device);
  // A disabled device gets no result at all, while a device without a table goes on and may still
  // get the wheel's inversion reset.
  if (table && !table->enabled) return std::nullopt;
  ConnectWrites w;
  w.wheel = configured_wheel_mode(orchestrator.config().devices, device);
  if (!table) return w;
  const core::config::LinkOverrides* link = link_overrides(*table, device);
  w.dpi = overridden(link, &core::config::LinkOverrides::dpi, table->dpi);
  w.smartshift = overridden(link, &core::config::LinkOverrides::smartshift, table->smartshift);
  w.lighting = overridden(link, &core::config::LinkOverrides::lighting, table->lighting);
  w.fn_lock = table->fn_lock;
  if (device.light && table->light) {
    // Edited as a copy, so the computed power never reaches the configuration.
    core::config::LightSettings light = *table->light;
    light.enabled = light_power(orchestrator, device, light);
    w.light = light;
  }
  return w;
}

void start_connect_writes(const SharedHandles& shared, const ManagedDevice& device, const ConnectWrites& writes) {
  const DeviceRoute& route = *device.route;
  std::optional<core::hid::smartshift::SmartShiftStatus> smartshift;
  if (writes.smartshift) {
    smartshift = core::hid::smartshift::SmartShiftStatus{writes.smartshift->mode, writes.smartshift->auto_disengage,
                                                         writes.smartshift->tunable_torque};
  }
  // Started even when all three values are empty; the settings below start a job only when they
  // are present.
  hardware::spawn_volatile_reapply(shared.write_job(route), writes.wheel, writes.dpi, smartshift);
  if (writes.lighting) {
    // The outcome is the transaction's own to log; nobody waits for it.
    auto started = hardware::start_lighting_worker(shared.write_job(route), *writes.lighting);
    if (!started) QF_WARN(kHardwareTarget, "could not start background lighting", {{"error", started.error().to_string()}});
  }
  if (writes.fn_lock) start_fn_lock_write(shared, device, *writes.fn_lock);
  // `start_light_reapply` dereferences `device.light`. `connect_writes` fills `light` only for a
  // device that has it, so `writes` must come from this same device.
  if (writes.light) start_light_reapply(shared, device, *writes.light);
}

void start_fn_lock_write(const SharedHandles& shared, const ManagedDevice& device, bool on) {
  hardware::fn_lock_background_write(shared.fn_lock_context(), shared.write_generations, *device.route, on);
}

void start_light_reapply(const SharedHandles& shared, const ManagedDevice& device,
                         const core::config::LightSettings& settings) {
  hardware::light::dispatch_light_reapply(shared.light, device.route, settings, *device.light);
}

// Sends `change` as given; a resolution the kernel manages must already have been taken out.
void start_wheel_mode_write(const SharedHandles& shared, const ManagedDevice& device, const WheelModeChange& change) {
  hardware::spawn_wheel_mode_write(shared.write_job(*device.route), change);
}

}  // namespace quillfen::agent_core::orchestrator
