/*
 * Selects DPI presets from a stored position and builds the key table and the empty lists that the
 * input side starts from. Both preset operations go through one entry lookup, change the entry's
 * position in place and return the preset with its route by value, so the result stays usable
 * after the table is replaced.
 */
#include "agent_core/orchestrator/tables.hpp"

#include <algorithm>

namespace quillfen::agent_core::orchestrator {

using hook::linux::pointer::PointerTarget;

bool same_target(const PointerTargetInForce& a, const PointerTargetInForce& b) noexcept {
  // Past this line both targets are present, so the dereferences below are valid.
  if (!a || !b) return !a && !b;
  if (a->kind != b->kind) return false;
  if (a->kind != PointerTarget::Kind::Window) return true;
  return a->pid == b->pid && a->window == b->window;
}

// An explicit `device` that has no entry gives null; it does not fall back to `device_key`.
DpiCycleEntry* DpiCycle::entry_for(std::optional<std::string_view> device) {
  std::optional<std::string_view> key = device;
  if (!key && device_key) key = *device_key;
  if (!key) return nullptr;
  auto it = entries.find(std::string(*key));
  return it == entries.end() ? nullptr : &it->second;
}

// An empty preset list selects nothing and keeps the position: there is no
// preset to wrap around or cap at.
std::optional<DpiSelection> DpiCycle::cycle(std::optional<std::string_view> device) {
  DpiCycleEntry* entry = entry_for(device);
  if (!entry || entry->presets.empty()) return std::nullopt;
  // With three presets, position 2 becomes 3 % 3 = 0. The modulo also brings a position beyond the
  // list back into range.
  entry->position = (entry->position + 1) % entry->presets.size();
  return DpiSelection{entry->presets[entry->position], entry->route};
}

std::optional<DpiSelection> DpiCycle::set_preset(std::optional<std::string_view> device, std::uint8_t index) {
  DpiCycleEntry* entry = entry_for(device);
  if (!entry || entry->presets.empty()) return std::nullopt;
  // The empty check above keeps `size() - 1` from wrapping. With three presets, index 7 is stored
  // as 2.
  entry->position = std::min<std::uint64_t>(index, entry->presets.size() - 1);
  return DpiSelection{entry->presets[entry->position], entry->route};
}

device::session::KeyboardKeyTable KeyTable::session_keys() const {
  device::session::KeyboardKeyTable out;
  for (const auto& [cid, button] : keys) out.emplace(core::binding::Cid{cid}, device::session::key_value(button));
  return out;
}

CapturePlan empty_capture_plan() { return std::make_shared<const std::vector<CapturePlanEntry>>(); }

HostSwitchLinks empty_host_switch_links() { return std::make_shared<const std::vector<HostSwitchLink>>(); }

}  // namespace quillfen::agent_core::orchestrator
