// The transport's node record: one usage collection of one hidraw node, as
// the transport hands it out and takes it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillfen::hid {

struct HidDeviceInfo {
  // The node's identity: `DevPath("<canonical sysfs directory>")`.
  std::string id;
  std::string name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage_id = 0;

  friend bool operator==(const HidDeviceInfo&, const HidDeviceInfo&) = default;
};

// A deep copy (the record owns its texts, so a copy is one).
inline HidDeviceInfo clone_device_info(const HidDeviceInfo& info) { return info; }

}  // namespace quillfen::hid
