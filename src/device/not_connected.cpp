#include <fmt/format.h>

#include "device/error.hpp"

namespace quillfen::device {

DeviceError DeviceError::not_connected(std::optional<std::string_view> name) {
  if (name) return DeviceError(Hid{fmt::format("the HID device {} is not connected", *name)});
  return DeviceError(Hid{"the HID device is not connected"});
}

}  // namespace quillfen::device
