#pragma once
// Ready-made device tables for tests. Each returns a plain DeviceSpec, so a
// test can change any field before it pairs or attaches the device.

#include "kit/emulator/hidpp_device.hpp"

namespace quillfen::kit::emulator::presets {

// A wireless mouse: batteries through UnifiedBattery, AdjustableDpi,
// SmartShift (enhanced), hi-res wheel, thumb wheel, divertable controls,
// three hosts, and a table-only entry.
[[nodiscard]] DeviceSpec mouse();
// A wireless keyboard: Fn inversion for multi-host devices, hosts info,
// change host, host-switch keys.
[[nodiscard]] DeviceSpec keyboard();
// A mouse attached by cable (product 0xC08B) with ExtendedDpi.
[[nodiscard]] DeviceSpec wired_mouse();
// A mouse attached over Bluetooth: long reports only (0xFF43/0x0202).
[[nodiscard]] DeviceSpec bluetooth_mouse();
// A device that speaks HID++ 1.0 only.
[[nodiscard]] DeviceSpec hidpp10_device();

}  // namespace quillfen::kit::emulator::presets
