// A virtual HID device made through /dev/uhid, for tests that meet the real
// kernel (hidraw, sysfs, uevents).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfen::testkit {

struct UhidSpec {
  std::string name;
  std::string phys;
  std::string uniq;
  std::uint16_t bus = 0x06;  // BUS_VIRTUAL
  std::uint16_t vendor = 0x046D;
  std::uint16_t product = 0;
  std::vector<std::uint8_t> report_descriptor;
};

class UhidDevice {
 public:
  // Creates the device; none when /dev/uhid cannot be opened or refuses it.
  static std::optional<UhidDevice> create(const UhidSpec& spec, std::string* error = nullptr);

  UhidDevice(UhidDevice&& other) noexcept;
  UhidDevice& operator=(UhidDevice&& other) noexcept;
  ~UhidDevice();

  int fd() const noexcept { return fd_; }
  // An input report from the device to the host (report id first).
  bool send_input(std::span<const std::uint8_t> report);
  // The next output report the host wrote to the device, waiting up to
  // timeout_ms; other uhid events are skipped.
  std::optional<std::vector<std::uint8_t>> next_output(int timeout_ms);
  // Answers the kernel's SET_REPORT or GET_REPORT `id`; `err` is an errno
  // value, 0 for success. The kernel waits for the answer, so every request
  // gets one.
  bool reply_set_report(std::uint32_t id, std::uint16_t err);
  bool reply_get_report(std::uint32_t id, std::uint16_t err);
  // Removes the device from the kernel (closing does the same).
  void destroy();

 private:
  explicit UhidDevice(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Vendor page 0xFF00 collections for HID++ short (0x10) and long (0x11) reports.
std::vector<std::uint8_t> hidpp_report_descriptor();

}  // namespace quillfen::testkit
