// One reconciliation pass of the device inventory.
#pragma once

#include <expected>
#include <vector>

#include <asio/awaitable.hpp>

#include "device/inventory/parts.hpp"
#include "hid/transport.hpp"

namespace quillfen::device::inventory {

// Enumerates the HID++ nodes, keeps one channel per node, probes all nodes
// side by side, replays the last good result of briefly failing nodes,
// updates the channel cache and the probe cache, and gives the receivers to
// publish (or the enumeration error, with the state untouched).
asio::awaitable<std::expected<std::vector<ReceiverInfo>, hid::transport::Error>> build_inventory(
    InventoryState& state, const InventoryParts& parts);

}  // namespace quillfen::device::inventory
