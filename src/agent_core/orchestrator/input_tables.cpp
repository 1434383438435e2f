/*
 * Rebuilds the tables behind captured input: the capture plan, the DPI cycle, the keyboard
 * bindings, the host-switch links and the key table. `rebuild_input_tables` runs them all from the
 * orchestrator's current configuration, devices and context, so those must be stored before it is
 * called. The DPI cycle and keyboard bindings are replaced on each call, while the others are
 * published only on a change.
 */
#include "agent_core/orchestrator/input_tables.hpp"

#include <algorithm>
#include <utility>

#include "agent_core/orchestrator/capture_plan.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "core/config/identity.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::config::identity::same_device_key;

// Gives a pointer into `devices`, valid only while that list is unchanged. With `connected` false
// an offline device also matches.
const ManagedDevice* first_with_key(std::span<const ManagedDevice> devices, std::string_view key, bool connected) {
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const ManagedDevice& d) { return same_device_key(d.key, key) && (!connected || d.online); });
  return it == devices.end() ? nullptr : &*it;
}

}  // namespace

DpiCycle build_dpi_cycle(const core::config::Config& config, std::span<const ManagedDevice> devices,
                         std::optional<std::string> active_key, const DpiCycle& old) {
  DpiCycle next;
  next.device_key = std::move(active_key);
  for (const ManagedDevice& d : devices) {
    // A device that goes offline loses its entry and with it its position, so it starts at 0 when
    // it returns.
    if (!d.online || !d.route || config.device_disabled(d.key)) continue;
    DpiCycleEntry entry{{}, *d.route, 0};
    if (auto conf = config.devices.find(d.key); conf != config.devices.end()) entry.presets = conf->second.dpi_presets;
    // A position means something only within the same list: at position 2 of three presets, a cut
    // to two would point past the end, so any change of the list restarts at 0.
    if (auto prior = old.entries.find(d.key); prior != old.entries.end() && prior->second.presets == entry.presets) {
      entry.position = prior->second.position;
    }
    next.entries.insert_or_assign(d.key, std::move(entry));
  }
  return next;
}

void rebuild_dpi_cycle(DpiCycleLock& lock, const core::config::Config& config,
                       std::span<const ManagedDevice> devices, std::optional<std::string> active_key) {
  DpiCycle replaced;  // destroyed after the lock
  lock->write([&](DpiCycle& current) {
    // The new cycle is built under the lock from the value it replaces, so no change of position
    // can slip in between the read and the swap.
    replaced = std::exchange(current, build_dpi_cycle(config, devices, std::move(active_key), current));
  });
}

void replace_keyboard_bindings(KeyboardBindingsLock& lock, const core::config::Config& config) {
  lock->replace(config.keyboard.bindings);
}

std::vector<HostSwitchLink> build_host_switch_links(const core::config::Config& config,
                                                    std::span<const ManagedDevice> devices) {
  std::vector<HostSwitchLink> links;
  for (const auto& [key, entry] : config.devices) {
    if (entry.host_switch_targets.empty()) continue;
    // The keyboard must be online, but a target need only be known and have a route. Targets that
    // fail this are skipped, and a link left without one is dropped.
    const ManagedDevice* keyboard = first_with_key(devices, key, true);
    if (!keyboard || !keyboard->route) continue;
    HostSwitchLink link{*keyboard->route, {}};
    for (const std::string& target : entry.host_switch_targets) {
      const ManagedDevice* d = first_with_key(devices, target, false);
      if (d && d->route) link.target_routes.push_back(*d->route);
    }
    if (!link.target_routes.empty()) links.push_back(std::move(link));
  }
  return links;
}

bool publish_host_switch_links(HostSwitchLinksWatch::Sender& watch, std::vector<HostSwitchLink> links) {
  HostSwitchLinks replaced;
  return watch.send_if_modified([&](HostSwitchLinks& current) {
    // A null value counts as different, so an empty first list is still published.
    if (current && *current == links) return false;
    replaced = std::exchange(current, std::make_shared<const std::vector<HostSwitchLink>>(std::move(links)));
    return true;
  });
}

void rebuild_input_tables(Orchestrator& o) {
  refresh_capture_plan(o);
  SharedHandles& shared = o.shared_;
  rebuild_dpi_cycle(shared.dpi_cycle, o.config(), o.devices(), o.active_device_key());
  replace_keyboard_bindings(shared.keyboard_bindings, o.config());
  publish_host_switch_links(shared.host_switch_links, build_host_switch_links(o.config(), o.devices()));
  // `refresh_capture_plan` built its own key table from the same devices, configuration and
  // context, so the published table matches the one its entries were checked against.
  publish_key_table(shared.key_table, build_key_table(o));
}

}  // namespace quillfen::agent_core::orchestrator
