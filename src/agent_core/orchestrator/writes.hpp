// What a device gets written on connect and on a reload, and starting those
// background device writes. Each start resolves its target at once and never
// waits for the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent_core/orchestrator/state.hpp"
#include "core/config/config.hpp"
#include "core/hid/route.hpp"
#include "hidpp/feature/hires_wheel.hpp"

namespace quillfen::agent_core::orchestrator {

// The text under which a device's per-link settings are looked up: for the
// direct form "direct:" with the two ids, else the route key's text.
std::string link_key(const core::hid::route::RouteKey& route_key);

// The wanted hi-res wheel change of `device` under `devices`, or none.
std::optional<hidpp::feature::hires_wheel::WheelModeChange> configured_wheel_mode(const core::config::Devices& devices,
                                                                                  const ManagedDevice& device);

// `change` as it is written to `device`. Where one of the kernel's HID++
// drivers drives the device, it sets the wheel's resolution at every connect
// and scales the wheel's events by it: the resolution is left to it (said
// once per device) and only the inversion is written.
std::optional<hidpp::feature::hires_wheel::WheelModeChange> wheel_change_to_write(
    Orchestrator& orchestrator, const ManagedDevice& device,
    std::optional<hidpp::feature::hires_wheel::WheelModeChange> change);

// The settings one device gets written when it comes online.
struct ConnectWrites {
  std::optional<std::uint16_t> dpi;
  std::optional<core::hid::smartshift::SmartShift> smartshift;
  std::optional<hidpp::feature::hires_wheel::WheelModeChange> wheel;
  std::optional<core::config::Lighting> lighting;
  std::optional<bool> fn_lock;
  // With `enabled` already the power to write.
  std::optional<core::config::LightSettings> light;
  friend bool operator==(const ConnectWrites&, const ConnectWrites&) = default;
};

// What `device` gets written; none for a disabled device.
std::optional<ConnectWrites> connect_writes(const Orchestrator& orchestrator, const ManagedDevice& device);

// The power a light's re-apply writes: with `auto_camera`, the manual choice,
// else the camera state when known, else `enabled`; without it, `enabled`.
bool light_power(const Orchestrator& orchestrator, const ManagedDevice& device,
                 const core::config::LightSettings& settings);

// The volatile settings, keyboard lighting, Fn-lock and light state of one
// device that came online; `device` has a route.
void start_connect_writes(const SharedHandles& shared, const ManagedDevice& device, const ConnectWrites& writes);

// The wheel-mode write of a reload; `device` has a route.
void start_wheel_mode_write(const SharedHandles& shared, const ManagedDevice& device,
                            const hidpp::feature::hires_wheel::WheelModeChange& change);

// The Fn-lock write of a keyboard; `device` has a route.
void start_fn_lock_write(const SharedHandles& shared, const ManagedDevice& device, bool on);

// The light state of a light; `device` has a route and light capabilities,
// `settings.enabled` is the power to write.
void start_light_reapply(const SharedHandles& shared, const ManagedDevice& device,
                         const core::config::LightSettings& settings);

}  // namespace quillfen::agent_core::orchestrator
