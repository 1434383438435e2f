/*
 * Names a raw node by its serial number in one letter case, falling back to the node's id.
 */
#include "device/inventory/standalone.hpp"

namespace quillfen::device::inventory::standalone {

std::string raw_identity(const hid::HidDeviceInfo& info) {
  if (info.serial_number && !info.serial_number->empty()) {
    std::string out = "serial:";
    // Independent of the locale; "AB-12" gives "serial:ab-12".
    for (char c : *info.serial_number) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  }
  return "id:" + info.id;
}

}  // namespace quillfen::device::inventory::standalone
