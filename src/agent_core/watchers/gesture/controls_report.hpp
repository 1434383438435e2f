// What the gesture watcher tells of its sessions' controls: the device's name
// for their log, and the published list of controls a device was last seen
// not to divert for us.
#pragma once

#include <string>
#include <vector>

#include "agent_core/observable.hpp"
#include "core/hid/route.hpp"
#include "device/inventory/snapshot.hpp"
#include "device/session/capture.hpp"

namespace quillfen::agent_core::watchers::gesture {

// The name the inventory lists for the device of `route`; empty when it
// lists none.
std::string listed_name(const std::vector<device::inventory::ReceiverInfo>& receivers,
                        const core::hid::route::DeviceRoute& route);

// Publishes the controls of `route` that are not captured.
device::session::ControlsReport publish_lost_controls(observable::Observable published,
                                                      core::hid::route::DeviceRoute route);

}  // namespace quillfen::agent_core::watchers::gesture
