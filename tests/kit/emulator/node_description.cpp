/*
 * Produces the text and bytes by which a fake sysfs tree presents an emulated node. The
 * NodeDescription methods format its ids and uevent fields, while report_descriptor_for()
 * assembles a HID report descriptor from one or more collections. The two halves share no state; a
 * model's describe() can store the descriptor in the same struct.
 */
#include "kit/emulator/node_description.hpp"

#include <fmt/format.h>

namespace quillfen::kit::emulator {

std::string NodeDescription::hid_id() const {
  // Vendor and product are padded to eight digits here but to four in the directory name.
  return fmt::format("{:04X}:{:08X}:{:08X}", bus_type, vendor_id, product_id);
}

std::string NodeDescription::hid_device_dir(unsigned sequence) const {
  return fmt::format("{:04X}:{:04X}:{:04X}.{:04X}", bus_type, vendor_id, product_id, sequence);
}

std::string NodeDescription::uevent() const {
  // A receiver link decides first, whatever the product id. Without one, 0xC52B selects
  // logitech-djreceiver and 0xC900 falls through to hid-generic.
  const char* driver = receiver ? "logitech-hidpp-device"
                       : (product_id == 0xC548 || (product_id >= 0xC52B && product_id <= 0xC54D))
                           ? "logitech-djreceiver"
                           : "hid-generic";
  return fmt::format(
      "DRIVER={}\nHID_ID={}\nHID_NAME={}\nHID_PHYS={}\nHID_UNIQ={}\nMODALIAS=hid:b{:04X}g0000v{:08X}p{:08X}\n",
      driver, hid_id(), name, phys, unique_id, bus_type, vendor_id, product_id);
}

namespace {

// One vendor collection: page, usage, report id, payload bytes per report.
void append_collection(std::vector<std::uint8_t>& out, std::uint16_t page, std::uint16_t usage,
                       std::uint8_t report_id, std::uint8_t count) {
  // Items store multi-byte values low byte first, so page 0xFF43 is written as 43 FF.
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  out.insert(out.end(), {0x06, lo(page), hi(page)});  // Usage Page (16-bit)
  // The prefix states the data size: 0x09 takes one byte and 0x0A two. Usage 0x0001 becomes 09 01,
  // and 0x0202 becomes 0A 02 02.
  if (usage > 0xFF) {
    out.insert(out.end(), {0x0A, lo(usage), hi(usage)});  // Usage (16-bit)
  } else {
    out.insert(out.end(), {0x09, lo(usage)});
  }
  // The count leaves out the report id, so 19 describes a 20-byte report. The maximum of 255 needs
  // a two-byte item, because a single FF would be read as -1. The inner usages take only the low
  // byte, 02 for 0x0202.
  out.insert(out.end(), {0xA1, 0x01,              // Collection (Application)
                         0x85, report_id,         // Report ID
                         0x75, 0x08,              // Report Size 8
                         0x95, count,             // Report Count
                         0x15, 0x00,              // Logical Minimum 0
                         0x26, 0xFF, 0x00,        // Logical Maximum 255
                         0x09, lo(usage & 0xFF),  // Usage
                         0x81, 0x00,              // Input
                         0x09, lo(usage & 0xFF),  // Usage
                         0x91, 0x00,              // Output
                         0xC0});                  // End Collection
}

// The DJ collection: one short and one long report, each both ways.
void append_dj_collection(std::vector<std::uint8_t>& out) {
  // Counts 0x0E and 0x1F are 14 and 31 payload bytes, making 15 and 32 with the id. The second
  // report gives no size of its own: Report Size is a global item, so the 8 bits set for the first
  // still hold.
  out.insert(out.end(), {0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
                         0x09, 0x04,        // Usage 4
                         0xA1, 0x01,        // Collection (Application)
                         0x85, 0x20, 0x75, 0x08, 0x95, 0x0E, 0x15, 0x00, 0x26, 0xFF, 0x00,
                         0x09, 0x41, 0x81, 0x00, 0x09, 0x41, 0x91, 0x00,
                         0x85, 0x21, 0x95, 0x1F, 0x15, 0x00, 0x26, 0xFF, 0x00,
                         0x09, 0x42, 0x81, 0x00, 0x09, 0x42, 0x91, 0x00,
                         0xC0});
}

}  // namespace

std::vector<std::uint8_t> report_descriptor_for(HidppInterface interface) {
  std::vector<std::uint8_t> out;
  switch (interface) {
    case HidppInterface::ShortAndLong:
      // Six payload bytes plus the id make the 7 bytes of kShortLen; 19 plus the id make kLongLen.
      append_collection(out, 0xFF00, 0x0001, 0x10, 6);
      append_collection(out, 0xFF00, 0x0002, 0x11, 19);
      break;
    case HidppInterface::ShortLongAndDj:
      append_collection(out, 0xFF00, 0x0001, 0x10, 6);
      append_collection(out, 0xFF00, 0x0002, 0x11, 19);
      append_dj_collection(out);
      break;
    case HidppInterface::LongOnly:
      append_collection(out, 0xFF43, 0x0202, 0x11, 19);
      break;
  }
  return out;
}

}  // namespace quillfen::kit::emulator
