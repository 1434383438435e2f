// What the hidraw component knows of a node: its identity (the canonical
// sysfs directory of the hidraw class device) and one record per usage
// collection of its report descriptor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillfen::async_hid {

// The identity of a hidraw node: its canonical sysfs directory (every
// symbolic link resolved).
class DeviceId {
 public:
  DeviceId() = default;
  static DeviceId dev_path(std::filesystem::path path) { return DeviceId(std::move(path)); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // `DevPath("/sys/devices/.../hidraw/hidraw3")`: the text the transport keys
  // its registry and cross-process lock files on.
  std::string debug() const;

  friend bool operator==(const DeviceId&, const DeviceId&) = default;

 private:
  explicit DeviceId(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// One usage collection of one hidraw node, known by `Id`: this component
// keeps the node's `DeviceId`, the transport that hands records out keeps
// that id's debug text (`hid::HidDeviceInfo`).
template <class Id>
struct NodeRecord {
  Id id;
  std::string name;
  std::optional<std::string> manufacturer;
  std::optional<std::string> serial_number;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t usage_page = 0;
  std::uint16_t usage_id = 0;

  friend bool operator==(const NodeRecord&, const NodeRecord&) = default;
};

using NodeInfo = NodeRecord<DeviceId>;

}  // namespace quillfen::async_hid
