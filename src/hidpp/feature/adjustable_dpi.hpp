// AdjustableDpi (0x2201): the sensor count, the supported DPI values (one
// reply of up to seven 16-bit entries in which a step marker stands for a
// range), and the current DPI of sensor 0, read and written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::adjustable_dpi {

// Function 0: the number of sensors.
asio::awaitable<std::expected<std::uint8_t, Error>> get_sensor_count(FeatureHandle handle);

// Function 1 for sensor 0; the values ascending and distinct, at least one.
asio::awaitable<std::expected<std::vector<std::uint16_t>, Error>> read_dpi_list(FeatureHandle handle);

// The list bytes p1..p14 of the reply: entries at even offsets, 0x0000 ends
// the list, an entry of 0xE000 or more is a step marker (step = entry &
// 0x1FFF) followed by the range end. Ranges start at the value before the
// marker. `UnsupportedResponse` for a malformed or empty list.
std::expected<std::vector<std::uint16_t>, Error> parse_dpi_list(std::span<const std::uint8_t, 14> bytes);

// Function 2 for sensor 0: its current DPI.
asio::awaitable<std::expected<std::uint16_t, Error>> get_sensor_dpi(FeatureHandle handle);
// Function 3 for sensor 0; any reply is success.
asio::awaitable<std::expected<void, Error>> set_sensor_dpi(FeatureHandle handle, std::uint16_t dpi);

}  // namespace quillfen::hidpp::feature::adjustable_dpi
