#include <fmt/format.h>

#include "device/error.hpp"
#include "hid/transport.hpp"

namespace quillfen::device {

DeviceError DeviceError::not_connected(std::optional<std::string_view> name) {
  if (name) return DeviceError(Hid{fmt::format("the HID device {} is not connected", *name)});
  return DeviceError(Hid{"the HID device is not connected"});
}

DeviceError DeviceError::not_connected(const hid::transport::Error& error) {
  if (error.is_not_connected()) return not_connected();
  return DeviceError(Hid{error.to_string()});
}

}  // namespace quillfen::device
