// The published inventory. Its records are plain values in core, where the
// IPC wire names them too; the device layer keeps its names for them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hid/inventory.hpp"

namespace quillfen::device::inventory {

using core::hid::inventory::PairedDevice;
using core::hid::inventory::RawRoute;
using core::hid::inventory::ReceiverInfo;
using core::hid::inventory::StandaloneDevice;

inline constexpr std::uint8_t kDirectSlot = 0xFF;

struct InventorySnapshot {
  std::vector<ReceiverInfo> receivers;
  std::vector<StandaloneDevice> standalone_devices;
  bool open_failed = false;
  friend bool operator==(const InventorySnapshot&, const InventorySnapshot&) = default;
};

}  // namespace quillfen::device::inventory
