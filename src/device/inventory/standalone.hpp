// Identity of raw HID nodes (the identity part of a `RawHid` route).
#pragma once

#include <string>

#include "hid/device_info.hpp"

namespace quillfen::device::inventory::standalone {

// "serial:" and the serial number with ASCII letters lowered when the node
// reports a non-empty one, else "id:" and the node's id.
std::string raw_identity(const hid::HidDeviceInfo& info);

}  // namespace quillfen::device::inventory::standalone
