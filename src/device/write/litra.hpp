// Litra lights: the command report (20 bytes on the light's vendor HID
// interface), the two models, and whether a raw node serves a route.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/hid/route.hpp"
#include "device/write/litra_command.hpp"
#include "hid/device_info.hpp"

namespace quillfen::device::write::litra {

inline constexpr std::size_t kReportLength = 20;
using LitraReport = std::array<std::uint8_t, kReportLength>;

inline constexpr std::uint16_t kLogitech = 0x046D;
inline constexpr std::uint16_t kLitraUsagePage = 0xFF43;
inline constexpr std::uint16_t kLitraUsage = 0x0202;

struct LitraModel {
  std::uint8_t model = 0;
  std::uint16_t product_id = 0;
  std::string_view driver_id;
  std::string_view model_id;
};
inline constexpr std::array<LitraModel, 2> kLitraModels{{{0, 0xC900, "litra", "8c900"}, {1, 0xC901, "litra", "8c901"}}};

// The model a route addresses; none for anything but a Litra raw route.
std::optional<LitraModel> model_of(const core::hid::route::DeviceRoute& route) noexcept;

// A value outside its command's range: the field name and the value.
struct LitraValueError {
  std::string_view field;  // "brightness_percent", "temperature_kelvin", "brightness_native"
  std::uint16_t value = 0;
  friend bool operator==(const LitraValueError&, const LitraValueError&) = default;
};

// 0 % is 20, 100 % is 250.
std::uint8_t native_brightness(std::uint8_t percent) noexcept;

std::expected<LitraReport, LitraValueError> encode_command(const LitraCommand& command);

bool route_matches_node(const core::hid::route::DeviceRoute& route, const hid::HidDeviceInfo& node);

}  // namespace quillfen::device::write::litra
