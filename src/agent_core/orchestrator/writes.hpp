// Starting the background device writes of the apply pass and the reload.
// Each resolves its target at once and never waits for the device.
#pragma once

#include "agent_core/orchestrator/state.hpp"

namespace quillfen::agent_core::orchestrator {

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

// The active index: the selected device when online, else the first online
// device that is not raw HID, else the selected one, else the first that is
// not raw HID, else 0.
std::size_t choose_active_device(const core::config::Config& config, const std::vector<ManagedDevice>& devices);

}  // namespace quillfen::agent_core::orchestrator
