/*
 * Derives a raw node's identity so that serials differing only in ASCII case give the same text.
 */
#include "device/inventory/standalone/raw_identity.hpp"

#include "core/text.hpp"

namespace quillfen::device::inventory::standalone {

std::string raw_identity(const hid::HidDeviceInfo& node) {
  // An empty serial counts as missing; otherwise such nodes would all share "serial:".
  if (node.serial_number && !node.serial_number->empty())
    return "serial:" + core::text::to_ascii_lower(*node.serial_number);
  return "id:" + node.id;
}

}  // namespace quillfen::device::inventory::standalone
