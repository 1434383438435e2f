// The kind codes of a device behind a receiver, one row per kind: the
// Unifying family's code (connection notifications), the Bolt code
// (connection notifications, pairing records, discovery) and the device's
// own DeviceTypeAndName type, so that the three are read side by side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/config/device_identity.hpp"

namespace quillfen::hidpp::receiver::device_kind {

using core::config::DeviceKind;

struct Row {
  DeviceKind kind;
  std::optional<std::uint8_t> unifying;
  std::optional<std::uint8_t> bolt;
  std::optional<std::uint8_t> device_type;  // feature 0x0005
};

// Tablets have no Unifying code and no device type of their own; a
// Unifying receiver has no code past touchpad.
inline constexpr std::array<Row, 11> kRows{{
    {DeviceKind::Keyboard, 1, 1, 0},
    {DeviceKind::Mouse, 2, 2, 3},
    {DeviceKind::Numpad, 3, 3, 2},
    {DeviceKind::Presenter, 4, 4, 6},
    {DeviceKind::Remote, 5, 7, 1},
    {DeviceKind::Trackball, 6, 8, 5},
    {DeviceKind::Touchpad, 7, 9, 4},
    {DeviceKind::Tablet, std::nullopt, 10, std::nullopt},
    {DeviceKind::Gamepad, std::nullopt, 11, 12},
    {DeviceKind::Joystick, std::nullopt, 12, 11},
    {DeviceKind::Headset, std::nullopt, 13, 8},
}};

// The code of a kind nibble (the low four bits): kept when a row has it,
// else 0, the unknown kind.
std::uint8_t unifying_code(std::uint8_t nibble) noexcept;
std::uint8_t bolt_code(std::uint8_t nibble) noexcept;

// The kind of a code; Unknown for a code no row has.
DeviceKind from_unifying(std::uint8_t code) noexcept;
DeviceKind from_bolt(std::uint8_t code) noexcept;
// The kind of a device type: Unknown for a type up to 19 that no row has,
// none past 19 (no device type at all).
std::optional<DeviceKind> from_device_type(std::uint8_t type) noexcept;

}  // namespace quillfen::hidpp::receiver::device_kind
