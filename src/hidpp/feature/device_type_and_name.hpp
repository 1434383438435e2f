// DeviceTypeAndName (0x0005): the device's marketing name and its type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::device_type_and_name {

// Function 0 for the name's length, then function 1 from each offset until
// that many bytes have come (a short chunk carries 3, a long one 16). The
// name is validated as a whole, since a character may straddle two chunks;
// trailing NULs are dropped. `UnsupportedResponse` when it is not UTF-8.
asio::awaitable<std::expected<std::string, Error>> get_name(FeatureHandle handle);

// Function 2: p0, the device type.
asio::awaitable<std::expected<std::uint8_t, Error>> get_device_type(FeatureHandle handle);

}  // namespace quillfen::hidpp::feature::device_type_and_name
