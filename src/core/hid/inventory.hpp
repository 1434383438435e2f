// The records of the published inventory. `ReceiverInfo`, `PairedDevice` and
// `StandaloneDevice` travel over the IPC socket: their field order is the
// order in which the IPC encoding writes and reads them. Plain values, so the
// wire carries them without the device layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config/device_identity.hpp"
#include "core/hid/battery.hpp"

namespace quillfen::core::hid::inventory {

// One device behind a receiver slot, or the device of a direct node.
struct PairedDevice {
  std::uint8_t slot = 0;
  std::optional<std::string> name;
  std::optional<std::uint16_t> wpid;
  core::config::DeviceKind kind = core::config::DeviceKind::Unknown;
  bool online = false;
  std::optional<battery::BatteryInfo> battery;
  std::optional<core::config::DeviceModelInfo> model_info;
  std::optional<core::config::Capabilities> capabilities;
  friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// One receiver, or a directly attached HID++ device with a single device.
struct ReceiverInfo {
  std::string name;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> uid;
  std::vector<PairedDevice> devices;
  friend bool operator==(const ReceiverInfo&, const ReceiverInfo&) = default;
};

// The fields of a `RawHid` route, in route order.
struct RawRoute {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage_id = 0;
  std::string identity;
  friend bool operator==(const RawRoute&, const RawRoute&) = default;
};

// A device driven through raw HID reports (Litra lights).
struct StandaloneDevice {
  RawRoute route;
  std::string name;
  std::optional<std::string> node_text;
  std::optional<std::string> serial_number;
  std::array<std::uint8_t, 4> id_bytes{};
  core::config::DeviceKind kind = core::config::DeviceKind::Unknown;
  bool online = false;
  std::optional<core::config::Capabilities> capabilities;
  std::optional<core::config::LightCapabilities> light_capabilities;
  std::string driver_id;
  std::optional<std::string> registry_model_id;
  friend bool operator==(const StandaloneDevice&, const StandaloneDevice&) = default;
};

}  // namespace quillfen::core::hid::inventory
