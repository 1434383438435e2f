// The apply pass on a new inventory, and the choice of the active device it
// shares with the reload.
#pragma once

#include <cstddef>
#include <vector>

#include "agent_core/orchestrator/state.hpp"
#include "core/config/config.hpp"
#include "device/inventory/snapshot.hpp"

namespace quillfen::agent_core::orchestrator {

// A new inventory: publish it, rebuild the managed devices, choose the
// active device, write the connect-time settings of the devices that just
// came online (and of those still pending confirmation), re-arm capture.
void apply_inventory(Orchestrator& orchestrator, const std::vector<device::inventory::ReceiverInfo>& receivers,
                     const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag);

// The active index: the selected device when online, else the first online
// device that is not raw HID, else the selected one, else the first that is
// not raw HID, else 0.
std::size_t choose_active_device(const core::config::Config& config, const std::vector<ManagedDevice>& devices);

}  // namespace quillfen::agent_core::orchestrator
