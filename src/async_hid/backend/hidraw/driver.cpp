/*
 * Finds which kernel driver a hidraw node's device is bound to by reading a sysfs link, and tells
 * whether a driver name is one of two HID++ drivers.
 */
#include "async_hid/backend/hidraw/driver.hpp"

#include <system_error>

namespace quillfen::async_hid::backend::hidraw::driver {

std::optional<std::string> bound_driver(const Backend& backend, const DeviceId& id) {
  const auto name = id.path().filename();
  if (name.empty()) return std::nullopt;
  std::error_code ec;
  // Reads the link's text without following it; a target ending in `drivers/hid-generic` yields
  // `hid-generic`.
  const auto target = std::filesystem::read_symlink(backend.class_dir() / name / "device" / "driver", ec);
  if (ec) return std::nullopt;
  const auto driver = target.filename().native();
  if (driver.empty()) return std::nullopt;
  return driver;
}

bool is_kernel_hidpp_driver(std::string_view name) noexcept {
  return name == "logitech-hidpp-device" || name == "logitech-djreceiver";
}

}  // namespace quillfen::async_hid::backend::hidraw::driver
