/*
 * Builds the first snapshot and changes the published one part at a time. Each setter passes
 * update a function that compares the new value with the current one under the channel's lock and
 * returns whether it differs; update then raises the revision and wakes the readers. Values that
 * go together are set in one such function, so readers never see half of a change.
 */
#include "agent_core/observable.hpp"

namespace quillfen::agent_core::observable {

using ipc::AgentSnapshot;

AgentSnapshot initial_snapshot() {
  AgentSnapshot s{};
  s.status.version = std::string(kAgentVersion);
  s.status.protocol_version = ipc::PROTOCOL_VERSION;
  // This flag and input_monitoring start as true, so a first report of granted input monitoring
  // changes nothing and publishes nothing.
  s.status.accessibility = true;
  s.status.input_hook = false;
  s.status.launch_at_login = false;
  s.status.input_monitoring = true;
  s.status.inventory_flag = false;
  s.status.inventory = ipc::InventoryState::Pending;
  s.revision = 1;
  return s;
}

Observable Observable::create() {
  auto [sender, receiver] = rt::watch<AgentSnapshot>(initial_snapshot());
  (void)receiver;
  return Observable(std::move(sender));
}

void Observable::set_inventory(ipc::InventoryState state, std::vector<device::inventory::ReceiverInfo> receivers,
                               std::vector<device::inventory::StandaloneDevice> standalone, bool inventory_flag) {
  // The old lists are swapped out and destroyed after the lock is released.
  std::vector<device::inventory::ReceiverInfo> old_receivers;
  std::vector<device::inventory::StandaloneDevice> old_standalone;
  update([&](AgentSnapshot& s) {
    // The comparison comes before the moves below: a run that returns false must leave the
    // snapshot untouched, and the parameters are still whole here.
    if (s.status.inventory == state && s.receivers == receivers && s.standalone == standalone &&
        s.status.inventory_flag == inventory_flag) {
      return false;
    }
    s.status.inventory = state;
    old_receivers = std::exchange(s.receivers, std::move(receivers));
    old_standalone = std::exchange(s.standalone, std::move(standalone));
    s.status.inventory_flag = inventory_flag;
    return true;
  });
}

void Observable::set_pairing(std::optional<ipc::PairingState> pairing) {
  std::optional<ipc::PairingState> old;
  update([&](AgentSnapshot& s) {
    if (s.pairing == pairing) return false;
    // The replaced value moves to the outer variable, so it is destroyed after update returns and
    // not under the lock.
    old = std::exchange(s.pairing, std::move(pairing));
    return true;
  });
}

void Observable::set_launch_at_login(bool on) {
  // Exchange writes first and compares afterwards; that is fine for a false result, because
  // storing an equal value leaves the snapshot as it was.
  update([&](AgentSnapshot& s) { return std::exchange(s.status.launch_at_login, on) != on; });
}

void Observable::set_accessibility(bool granted, bool input_hook_installed) {
  update([&](AgentSnapshot& s) {
    if (s.status.accessibility == granted && s.status.input_hook == input_hook_installed) return false;
    s.status.accessibility = granted;
    s.status.input_hook = input_hook_installed;
    return true;
  });
}

void Observable::set_input_monitoring(bool granted) {
  update([&](AgentSnapshot& s) { return std::exchange(s.status.input_monitoring, granted) != granted; });
}

void Observable::set_camera_active(bool active) {
  update([&](AgentSnapshot& s) { return std::exchange(s.camera_active, active) != active; });
}

void Observable::set_lost_controls(const core::hid::route::DeviceRoute& route, const std::vector<std::uint16_t>& cids) {
  update([&](AgentSnapshot& s) {
    auto& lost = s.status.lost_controls;
    std::vector<ipc::LostControl> next;
    next.reserve(lost.size() + cids.size());
    // Other routes keep their place; this one's go at its first entry's, or
    // at the end.
    bool placed = false;
    // Empty cids add nothing but still count as placed, which is how a route's entries are
    // cleared. With A1, B1, A2 listed, setting 7 and 8 for A gives A7, A8, B1.
    const auto place = [&] {
      for (const auto cid : cids) next.push_back({route, cid});
      placed = true;
    };
    for (const auto& l : lost) {
      if (l.route == route) {
        if (!placed) place();
        continue;
      }
      next.push_back(l);
    }
    if (!placed) place();
    // Order counts in this comparison, so the same controls listed in another order are published
    // as a change.
    if (next == lost) return false;
    lost = std::move(next);
    return true;
  });
}

}  // namespace quillfen::agent_core::observable
