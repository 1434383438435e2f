// Litra lights: found among the hidraw nodes on every pass and published as
// the inventory's standalone devices, kept through two missed enumerations.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device/inventory/snapshot.hpp"
#include "hid/device_info.hpp"
#include "hid/transport.hpp"

namespace quillfen::agent_core::watchers::inventory {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::inventory";

struct StandaloneEntry {
  device::inventory::StandaloneDevice device;
  std::uint8_t misses = 0;
};

// Ordered by key text.
using StandaloneState = std::map<std::string, StandaloneEntry>;

// "046d:c900:ff43:0202:serial:2219ab": the route key without "raw:".
std::string standalone_key(const device::inventory::StandaloneDevice& device);

// Why the raw result is unusable: the transport's enumerate error, or
// several candidates of one model that cannot be told apart.
struct RawEnumerateError {
  std::optional<hid::transport::Error> hid;  // none: AmbiguousRawDevice
  // `Hid(Message("..."))` or `AmbiguousRawDevice`.
  std::string debug() const;
};
using RawResult = std::expected<std::vector<device::inventory::StandaloneDevice>, RawEnumerateError>;

// The Litra lights among `nodes`, in node order.
std::vector<device::inventory::StandaloneDevice> collect_litra_routes(const std::vector<hid::HidDeviceInfo>& nodes);

// The candidates, or `AmbiguousRawDevice` when two candidates of one model
// cannot be told apart by serial number.
RawResult check_raw_ambiguity(std::vector<device::inventory::StandaloneDevice> candidates);

// Merges a raw result into the state (an error freezes it) and gives the
// snapshot to publish. Sets `published`.
device::inventory::InventorySnapshot reconcile_standalone(StandaloneState& state, bool& published,
                                                          std::vector<device::inventory::ReceiverInfo> receivers,
                                                          const RawResult& raw, bool open_failed);

// Any entry missing from the last enumeration.
bool any_missing(const StandaloneState& state);

}  // namespace quillfen::agent_core::watchers::inventory
