#pragma once
// What an emulated node looks like from sysfs: the fields of its
// device/uevent file and its report_descriptor, so a fake sysfs tree can
// point the real enumeration code at it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfen::kit::emulator {

inline constexpr std::uint16_t kBusUsb = 0x0003;
inline constexpr std::uint16_t kBusBluetooth = 0x0005;
inline constexpr std::uint16_t kLogitech = 0x046D;

// Which HID++ collections the node's report descriptor declares.
enum class HidppInterface : std::uint8_t {
  // Vendor page 0xFF00: usage 1 with report id 0x10 (7 bytes), usage 2 with
  // report id 0x11 (20 bytes). Receivers and most directly attached devices.
  ShortAndLong,
  // Vendor page 0xFF43, usage 0x0202: report id 0x11 only. Litra lights and
  // devices that take long reports only.
  LongOnly,
  // ShortAndLong, then the DJ collection of a Unifying receiver: vendor page
  // 0xFF00, usage 4, report ids 0x20 (15 bytes) and 0x21 (32 bytes).
  ShortLongAndDj,
};

// The receiver a paired device sits below: its per-device HID node lives
// under the receiver's HID device directory in sysfs.
struct ReceiverLink {
  std::uint16_t bus_type = kBusUsb;
  std::uint16_t vendor_id = kLogitech;
  std::uint16_t product_id = 0;
  std::string unique_id;  // the receiver's HID_UNIQ, to tell two receivers apart
  std::uint8_t slot = 0;  // 1..6
};

struct NodeDescription {
  std::uint16_t bus_type = kBusUsb;
  std::uint16_t vendor_id = kLogitech;
  std::uint16_t product_id = 0;
  std::string name;       // HID_NAME
  std::string unique_id;  // HID_UNIQ, may be empty
  std::string phys;       // HID_PHYS
  HidppInterface interface = HidppInterface::ShortAndLong;
  std::vector<std::uint8_t> report_descriptor;
  std::optional<ReceiverLink> receiver;  // set for a device paired to a receiver

  // The kernel's HID_ID form, for example "0003:0000046D:0000C52B".
  [[nodiscard]] std::string hid_id() const;
  // The HID device directory name, for example "0003:046D:C52B.0003".
  [[nodiscard]] std::string hid_device_dir(unsigned sequence) const;
  // The device/uevent text: DRIVER, HID_ID, HID_NAME, HID_PHYS, HID_UNIQ,
  // MODALIAS, one "KEY=value" line each.
  [[nodiscard]] std::string uevent() const;
};

// Report descriptors with the HID++ collections of each interface kind.
[[nodiscard]] std::vector<std::uint8_t> report_descriptor_for(HidppInterface interface);

}  // namespace quillfen::kit::emulator
