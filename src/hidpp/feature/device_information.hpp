// DeviceInformation (0x0003): the device's model information (entity
// count, unit id, transports, model ids) and its serial number.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "core/config/device_identity.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::device_information {

struct DeviceInfo {
  core::config::DeviceModelInfo model;  // no serial number: that is function 2
  bool has_serial = false;              // bit 0 of p14
};

// Function 0: p0 entities, p1-4 unit id, p6 transport bits, p7-12 three
// model ids, p13 extended model id, p14 capabilities.
asio::awaitable<std::expected<DeviceInfo, Error>> get_device_info(FeatureHandle handle);

// Function 2: the 12 serial bytes as they came, NULs included;
// `UnsupportedResponse` when they are not UTF-8.
asio::awaitable<std::expected<std::string, Error>> get_serial_number(FeatureHandle handle);

}  // namespace quillfen::hidpp::feature::device_information
