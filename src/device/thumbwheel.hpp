// Thumb-wheel (0x2150) reporting: diverted to HID++ notifications while a
// session captures it, native otherwise.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "hidpp/error.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::device::thumbwheel {

// What getInfo (function 0) tells of the wheel.
struct WheelInfo {
  std::uint16_t native_resolution = 0;
  std::uint16_t diverted_resolution = 0;
  bool default_direction = false;  // bit 0 of byte 4
  bool single_tap = false;         // bit 3 of byte 5
  friend bool operator==(const WheelInfo&, const WheelInfo&) = default;
};
asio::awaitable<std::expected<WheelInfo, hidpp::Error>> get_info(const hidpp::feature::FeatureHandle& feature);

// Diverts the wheel; `invert` (0 or 1) is sent as the direction byte.
asio::awaitable<std::expected<void, hidpp::Error>> set_reporting(const hidpp::feature::FeatureHandle& feature,
                                                                 std::uint8_t invert);
// Native reporting, no inversion.
asio::awaitable<std::expected<void, hidpp::Error>> set_native(const hidpp::feature::FeatureHandle& feature);

}  // namespace quillfen::device::thumbwheel
