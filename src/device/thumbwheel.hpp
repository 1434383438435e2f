// Thumb-wheel (0x2150) reporting: diverted to HID++ notifications while a
// session captures it, native otherwise.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "hidpp/error.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::device::thumbwheel {

// Diverts the wheel; `invert` (0 or 1) is sent as the direction byte.
asio::awaitable<std::expected<void, hidpp::Error>> set_reporting(const hidpp::feature::FeatureHandle& feature,
                                                                 std::uint8_t invert);
// Native reporting, no inversion.
asio::awaitable<std::expected<void, hidpp::Error>> set_native(const hidpp::feature::FeatureHandle& feature);

}  // namespace quillfen::device::thumbwheel
