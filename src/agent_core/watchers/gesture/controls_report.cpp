/*
 * Finds the name an inventory snapshot lists for a device route, and builds the callback that
 * turns a session's control states into the published list of uncaptured controls.
 */
#include "agent_core/watchers/gesture/controls_report.hpp"

#include <utility>

namespace quillfen::agent_core::watchers::gesture {

using core::hid::route::DeviceRoute;

// Bolt and Unifying routes pick the receiver by uid, then the device by slot; a direct route picks
// by vendor and product id, then the fixed direct slot. The first matching receiver decides, even
// if that slot has no name.
std::string listed_name(const std::vector<device::inventory::ReceiverInfo>& receivers, const DeviceRoute& route) {
  const auto in_slot = [](const device::inventory::ReceiverInfo& r, std::uint8_t slot) -> std::string {
    for (const auto& d : r.devices)
      if (d.slot == slot && d.name) return *d.name;
    return {};
  };
  const auto on_receiver = [&](const std::string& uid, std::uint8_t slot) -> std::string {
    for (const auto& r : receivers)
      if (r.uid && *r.uid == uid) return in_slot(r, slot);
    return {};
  };
  if (const auto* b = std::get_if<DeviceRoute::Bolt>(&route.value)) return on_receiver(b->receiver_uid, b->slot);
  if (const auto* u = std::get_if<DeviceRoute::Unifying>(&route.value)) return on_receiver(u->receiver_uid, u->slot);
  if (const auto* d = std::get_if<DeviceRoute::Direct>(&route.value)) {
    for (const auto& r : receivers)
      if (r.vendor_id == d->vendor_id && r.product_id == d->product_id) return in_slot(r, device::inventory::kDirectSlot);
  }
  return {};
}

device::session::ControlsReport publish_lost_controls(observable::Observable published, DeviceRoute route) {
  return [published = std::move(published), route = std::move(route)](
             const std::vector<device::session::ControlState>& states) mutable {
    // Built afresh for each report and sent even when empty: with 82 captured and 83 not, it sends
    // {83}.
    std::vector<std::uint16_t> lost;
    for (const auto& s : states)
      if (!s.captured) lost.push_back(s.cid);
    published.set_lost_controls(route, lost);
  };
}

}  // namespace quillfen::agent_core::watchers::gesture
