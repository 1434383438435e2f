/*
 * Turns an inventory report into the sorted device list, works out which devices need their
 * settings written, and then replaces the orchestrator's list. Devices are matched with the
 * previous list by route key: those that have just come online get writes and a new capture
 * generation, while those with confirmations owed from earlier passes get writes only. The old
 * list is read until replace_devices, so every comparison with it comes before that call, and the
 * hook maps and input tables are rebuilt after it.
 */
#include "agent_core/orchestrator/apply_inventory.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "agent_core/orchestrator/hook_maps.hpp"
#include "agent_core/orchestrator/input_tables.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "agent_core/orchestrator/writes.hpp"
#include "core/config/identity.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::hid::route::DeviceRoute;
using core::hid::route::RouteId;
using core::hid::route::RouteKey;
using device::inventory::ReceiverInfo;
using device::inventory::StandaloneDevice;

// Repeats owed after the first write. A new device that stays online is worked on in the pass that
// finds it and in the next four, with the stored count going 4, 3, 2, 1 and then gone.
constexpr std::uint8_t kFirstSeenConfirmations = 4;

// An offline device's serial is not used, so its settings key is resolved from the route key
// alone.
std::optional<std::string> lower_serial_if_online(const std::optional<std::string>& serial, bool online) {
  if (!online || !serial) return std::nullopt;
  return core::text::to_ascii_lower(*serial);
}

std::optional<std::string> settings_key(const core::config::Config& config, const RouteKey& route_key,
                                        const std::optional<std::string>& lower_serial) {
  std::optional<RouteId> id;
  if (lower_serial) id = RouteId{RouteId::Serial{*lower_serial}};
  return core::config::identity::resolve_device_key(config, route_key, id);
}

std::vector<ManagedDevice> build_devices(const core::config::Config& config, const std::vector<ReceiverInfo>& receivers,
                                         const std::vector<StandaloneDevice>& standalone) {
  std::vector<ManagedDevice> out;
  for (const ReceiverInfo& receiver : receivers) {
    const core::hid::route::ProbedNode node{receiver.uid, receiver.vendor_id, receiver.product_id};
    for (const device::inventory::PairedDevice& paired : receiver.devices) {
      // The serial, unit id and model key below all come from the model info, so a paired device
      // without it is left out of the list.
      if (!paired.model_info) continue;
      const core::config::DeviceModelInfo& model = *paired.model_info;
      ManagedDevice d;
      d.route = DeviceRoute::from_hid_device(node, paired.slot);
      d.slot = paired.slot;
      d.serial = model.serial_number;
      d.unit_id = model.unit_id;
      std::optional<std::string> key =
          settings_key(config, d.route_key(), lower_serial_if_online(d.serial, paired.online));
      // Without a settings key the device is dropped here, though it still appears in the
      // published inventory.
      if (!key) continue;
      d.key = std::move(*key);
      // Only the second part is padded: extended id 2 with model id 0x4a gives 2004a.
      d.model_key = fmt::format("{:x}{:04x}", model.extended_model_id, model.model_ids[0]);
      d.capabilities = paired.capabilities;
      d.online = paired.online;
      d.kind = paired.kind;
      out.push_back(std::move(d));
    }
  }
  for (const StandaloneDevice& s : standalone) {
    ManagedDevice d;
    d.route = DeviceRoute{DeviceRoute::RawHid{s.route.vendor_id, s.route.product_id, s.route.usage_page,
                                              s.route.usage_id, s.route.identity}};
    d.slot = device::inventory::kDirectSlot;
    d.serial = s.serial_number;
    d.unit_id = s.id_bytes;
    std::optional<std::string> key = settings_key(config, d.route_key(), lower_serial_if_online(d.serial, s.online));
    if (!key) continue;
    d.key = std::move(*key);
    d.model_key = s.registry_model_id.value_or(std::string());
    d.light = s.light_capabilities;
    d.capabilities = s.capabilities;
    d.online = s.online;
    d.kind = s.kind;
    out.push_back(std::move(d));
  }
  return out;
}

struct SortItem {
  RouteKey key;
  std::size_t index;
};

// Puts the list in an order that does not follow the order of the report, which same_device_set
// needs because it compares by position. Route keys are formed once per device instead of in each
// comparison, and equal devices keep their reported order.
void sort_devices(std::vector<ManagedDevice>& devices) {
  if (devices.size() < 2) return;
  std::vector<SortItem> items;
  items.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) items.push_back({devices[i].route_key(), i});
  std::stable_sort(items.begin(), items.end(), [&](const SortItem& a, const SortItem& b) {
    if (const auto c = a.key <=> b.key; c != 0) return c < 0;
    return devices[a.index].model_key < devices[b.index].model_key;
  });
  std::vector<ManagedDevice> sorted;
  sorted.reserve(devices.size());
  // Moving waits until the sort is done, because the comparison reads model_key from the original
  // list. Each index occurs once, so nothing is moved twice.
  for (const SortItem& item : items) sorted.push_back(std::move(devices[item.index]));
  devices = std::move(sorted);
}

// Online state is not compared: a device that only goes offline leaves the set the same, and the
// hook maps are then rebuilt only if the active index moves.
bool same_device_set(const std::vector<ManagedDevice>& old_list, const std::vector<ManagedDevice>& new_list) {
  if (old_list.size() != new_list.size()) return false;
  for (std::size_t i = 0; i < old_list.size(); ++i) {
    const ManagedDevice& a = old_list[i];
    const ManagedDevice& b = new_list[i];
    if (a.key != b.key || a.route != b.route || a.capabilities != b.capabilities || a.light != b.light) return false;
  }
  return true;
}

}  // namespace

// Prefers the selected device if online, then the first online one, then the selected one though
// offline, then the first in the list, passing over raw HID devices throughout. With the selected
// device offline at index 2 and another online at 0, the result is 0; with nothing online it is 2.
// The final 0 is also the answer for an empty list, so callers cannot take the index as valid.
std::size_t choose_active_device(const core::config::Config& config, const std::vector<ManagedDevice>& devices) {
  std::optional<std::size_t> selected;
  if (config.selected_device) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (core::config::identity::same_device_key(devices[i].key, *config.selected_device) && !devices[i].is_raw_hid()) {
        selected = i;
        break;
      }
    }
    if (selected && devices[*selected].online) return *selected;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].online && !devices[i].is_raw_hid()) return i;
  }
  if (selected) return *selected;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (!devices[i].is_raw_hid()) return i;
  }
  return 0;
}

void apply_inventory(Orchestrator& o, const std::vector<ReceiverInfo>& receivers,
                     const std::vector<StandaloneDevice>& standalone, bool flag) {
  const core::config::Config& config = o.config();
  const std::vector<ManagedDevice>& devices = o.devices();
  o.publish_inventory(receivers, standalone, flag);

  std::vector<ManagedDevice> next = build_devices(config, receivers, standalone);
  sort_devices(next);

  InventoryApply& kept = o.inventory_apply_;
  // Taken and cleared together, so one request replays the settings in a single pass.
  const bool replay = std::exchange(kept.replay_, false);
  const std::size_t next_active = choose_active_device(config, next);

  // Route keys of the old list, formed once.
  std::vector<RouteKey> old_keys;
  old_keys.reserve(devices.size());
  for (const ManagedDevice& d : devices) old_keys.push_back(d.route_key());
  // Returns the first match when route keys repeat. The pointer goes into the orchestrator's
  // current list and is good only until replace_devices.
  auto first_old = [&](const RouteKey& key) -> const ManagedDevice* {
    for (std::size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == key) return &devices[i];
    }
    return nullptr;
  };

  std::vector<std::size_t> work;
  std::vector<bool> in_work(next.size(), false);
  std::vector<bool> known_before(next.size(), false);
  for (std::size_t i = 0; i < next.size(); ++i) {
    ManagedDevice& d = next[i];
    const ManagedDevice* before = first_old(d.route_key());
    // Carried over for offline devices too; a device that needs re-arming gets a new number
    // further down.
    if (before) d.capture_generation = before->capture_generation;
    if (!d.online || !d.route) continue;
    known_before[i] = before != nullptr;
    // Work is due on a replay, for a device not listed before, and for one that was listed but
    // offline.
    if (replay || devices.empty() || !before || !before->online) {
      work.push_back(i);
      in_work[i] = true;
    }
  }
  // Entries up to this count are re-armed; those appended later for confirmations must not be, so
  // the order of the work list matters.
  const std::size_t rearm = work.size();

  // Starts with an empty map, so a count that is not stored again below lapses, as it does for a
  // device that has gone offline.
  std::unordered_map<std::string, std::uint8_t> taken = std::exchange(kept.confirmations_, {});
  for (std::size_t i : work) {
    // A known device that merely comes back online gets its writes once, with no repeats owed.
    if (replay || !known_before[i]) kept.confirmations_.insert_or_assign(next[i].key, kFirstSeenConfirmations);
  }
  if (!taken.empty()) {
    for (std::size_t i = 0; i < next.size(); ++i) {
      const ManagedDevice& d = next[i];
      // Devices already in the work list are skipped, so none is written twice in a pass.
      if (!d.online || !d.route || in_work[i]) continue;
      const auto it = taken.find(d.key);
      if (it == taken.end()) continue;
      work.push_back(i);
      in_work[i] = true;
      // A count of 2 is stored as 1 for one more pass; a count of 1 is used up by this write and
      // not stored.
      if (it->second >= 2) kept.confirmations_.insert_or_assign(d.key, static_cast<std::uint8_t>(it->second - 1));
    }
  }

  for (std::size_t i : work) {
    const ManagedDevice& d = next[i];
    if (std::optional<ConnectWrites> writes = connect_writes(o, d)) {
      writes->wheel = wheel_change_to_write(o, d, std::move(writes->wheel));
      start_connect_writes(o.shared(), d, *writes);
    }
  }

  if (rearm != 0) {
    // fetch_add returns the value before the addition, so the 1 is added again: a counter at 6
    // becomes 7 and every device re-armed in this pass gets 7.
    const std::uint64_t generation = o.shared().capture_generation->fetch_add(1) + 1;
    // The newly connected come first in the work list.
    for (std::size_t k = 0; k < rearm; ++k) next[work[k]].capture_generation = generation;
    QF_DEBUG(kTarget, "device(s) require capture re-arm", {{"generation", generation}});
  }

  // Has to be worked out before next is moved into the orchestrator and the old list is replaced.
  const bool unchanged = next_active == o.active_index() && same_device_set(devices, next);
  o.replace_devices(std::move(next), next_active);
  if (!unchanged) {
    install_hook_maps(o.shared().hook_maps,
                      build_hook_maps(config, o.foreground_app_id(), o.pointer_context(), o.active_device_key()));
  }
  // Runs even when unchanged is true, as that test ignores online state and capture generations.
  rebuild_input_tables(o);
}

}  // namespace quillfen::agent_core::orchestrator
