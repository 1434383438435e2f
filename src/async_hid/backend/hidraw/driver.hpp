// The kernel driver bound to a node's HID device. The kernel's own HID++
// drivers talk to the device beside us and set some of its settings
// themselves at every connect.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/device_info.hpp"

namespace quillfen::async_hid::backend::hidraw::driver {

// The name of the driver bound to the HID device of node `id`: the last
// component of its `driver` link, below the backend's sysfs root. None when
// no driver is bound or the node is gone.
std::optional<std::string> bound_driver(const Backend& backend, const DeviceId& id);

// Whether `name` is the kernel's HID++ driver of a device
// ("logitech-hidpp-device") or of a receiver whose paired devices it drives
// ("logitech-djreceiver").
bool is_kernel_hidpp_driver(std::string_view name) noexcept;

}  // namespace quillfen::async_hid::backend::hidraw::driver
