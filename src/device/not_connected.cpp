/*
 * Translates a transport error into a device error, keeping not-connected distinct and reducing
 * others to text.
 */
#include "device/error.hpp"
#include "hid/transport.hpp"

namespace quillfen::device {

DeviceError not_connected(const hid::transport::Error& error) {
  if (error.is_not_connected()) return DeviceError::not_connected();
  return DeviceError(DeviceError::Hid{error.to_string()});
}

}  // namespace quillfen::device
