/*
 * Turns enumerated HID nodes into light devices and folds them into a keyed state that outlasts a
 * single enumeration. In a watcher pass, collect_litra_routes picks the known models,
 * check_raw_ambiguity refuses a list whose lights could be confused, and reconcile_standalone
 * merges the result and builds the snapshot. any_missing has to run after the merge, because it
 * reads the miss counts written there; a true result makes the pass ask for a repair retry.
 */
#include "agent_core/watchers/inventory/standalone.hpp"

#include <set>
#include <tuple>

#include <fmt/format.h>

#include "device/channel/raw_route.hpp"
#include "device/inventory/standalone.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::watchers::inventory {

namespace {

using device::inventory::InventorySnapshot;
using device::inventory::ReceiverInfo;
using device::inventory::StandaloneDevice;
using device::channel::raw_route::kLitraModels;
using device::channel::raw_route::kLitraUsage;
using device::channel::raw_route::kLitraUsagePage;
using device::channel::raw_route::kLogitech;
using device::channel::raw_route::LitraModel;

core::config::LightValueRange range(std::uint16_t min, std::uint16_t max, std::uint16_t step,
                                    core::config::LightUnit unit) {
  // The result is unwrapped unchecked, so callers must pass bounds that from_raw accepts.
  return core::config::LightValueRange::from_raw({min, max, step, unit}).value();
}

}  // namespace

// Nodes with equal keys share one state entry. Padding to four hex digits makes the map's text
// order follow the numeric order of the ids.
std::string standalone_key(const StandaloneDevice& d) {
  return fmt::format("{:04x}:{:04x}:{:04x}:{:04x}:{}", d.route.vendor_id, d.route.product_id, d.route.usage_page,
                     d.route.usage_id, d.route.identity);
}

std::vector<StandaloneDevice> collect_litra_routes(const std::vector<hid::HidDeviceInfo>& nodes) {
  std::vector<StandaloneDevice> out;
  for (const auto& n : nodes) {
    if (n.vendor_id != kLogitech || n.usage_page != kLitraUsagePage || n.usage_id != kLitraUsage) continue;
    const LitraModel* model = nullptr;
    for (const auto& m : kLitraModels) {
      if (m.product_id == n.product_id) model = &m;
    }
    if (!model) continue;
    StandaloneDevice d;
    d.route = {n.vendor_id, n.product_id, n.usage_page, n.usage_id, device::inventory::standalone::raw_identity(n)};
    d.name = n.name;
    d.node_text = n.manufacturer;
    d.serial_number = n.serial_number;
    d.kind = core::config::DeviceKind::Light;
    // Being enumerated is what counts as online; the merge clears this for a light that goes
    // missing.
    d.online = true;
    core::config::LightCapabilities caps;
    caps.power = true;
    caps.brightness = range(20, 250, 1, core::config::LightUnit::Lumens);
    caps.temperature = range(2700, 6500, 100, core::config::LightUnit::Kelvin);
    d.light_capabilities = caps;
    d.driver_id = std::string(model->driver_id);
    d.registry_model_id = std::string(model->model_id);
    out.push_back(std::move(d));
  }
  return out;
}

std::string RawEnumerateError::debug() const {
  if (hid) return "Hid(" + hid->debug() + ")";
  return "AmbiguousRawDevice";
}

RawResult check_raw_ambiguity(std::vector<StandaloneDevice> candidates) {
  using Model = std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>;
  // The groups point into candidates, which must stay unchanged until the checks are done.
  std::map<Model, std::vector<const StandaloneDevice*>> groups;
  for (const auto& c : candidates) {
    groups[{c.route.vendor_id, c.route.product_id, c.route.usage_page, c.route.usage_id}].push_back(&c);
  }
  for (const auto& [model, members] : groups) {
    if (members.size() < 2) continue;
    std::set<std::string> seen;
    for (const auto* m : members) {
      // A lone light of a model passes with any identity. Two need different serials: a repeated
      // serial, or one identity without the prefix, rejects the whole list, other models included.
      if (!m->route.identity.starts_with("serial:") || !seen.insert(m->route.identity).second) {
        return std::unexpected(RawEnumerateError{});
      }
    }
  }
  return candidates;
}

InventorySnapshot reconcile_standalone(StandaloneState& state, bool& published, std::vector<ReceiverInfo> receivers,
                                       const RawResult& raw,
                                       bool open_failed) {
  // Set even when raw is an error, because a snapshot is still returned. From then on the
  // watcher's pass stops counting failed builds towards an unavailable update.
  published = true;
  if (!raw) {
    QF_WARN(kTarget, "standalone enumerate failed during reconciliation — keeping last raw snapshot",
            {{"error", raw.error().debug()}});
  } else {
    std::set<std::string> keys;
    for (const auto& c : *raw) {
      auto key = standalone_key(c);
      keys.insert(key);
      // A light that is found again gets fresh data and a miss count of 0.
      state.insert_or_assign(std::move(key), StandaloneEntry{c, 0});
    }
    for (auto it = state.begin(); it != state.end();) {
      if (keys.contains(it->first)) {
        ++it;
        continue;
      }
      // The first and second miss keep the light listed as offline, and the third removes it. A
      // failed enumeration skips this loop, so it never adds a miss.
      if (++it->second.misses >= 3) {
        it = state.erase(it);
        continue;
      }
      it->second.device.online = false;
      ++it;
    }
  }
  InventorySnapshot snap;
  snap.receivers = std::move(receivers);
  for (const auto& [_, e] : state) snap.standalone_devices.push_back(e.device);
  snap.open_failed = open_failed;
  return snap;
}

// An entry counts as missing until the light returns or its third miss erases it, so a removed
// light stops causing repair retries.
bool any_missing(const StandaloneState& state) {
  for (const auto& [_, e] : state) {
    if (e.misses != 0) return true;
  }
  return false;
}

}  // namespace quillfen::agent_core::watchers::inventory
