// The identity text of a raw HID node, which `RawHid` routes carry.
#pragma once

#include <string>

#include "hid/device_info.hpp"

namespace quillfen::device::inventory::standalone {

// "serial:" and the serial with A-Z lowered when the node reports one, else
// "id:" and the node's id.
std::string raw_identity(const hid::HidDeviceInfo& node);

}  // namespace quillfen::device::inventory::standalone
