// BatteryStatus (0x1000): the battery level in percent and the charging
// status byte.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::battery_status {

struct BatteryStatus {
  std::uint8_t percentage = 0;  // p0
  std::uint8_t next_level = 0;  // p1
  std::uint8_t status = 0;      // p2, the charging status
  friend bool operator==(const BatteryStatus&, const BatteryStatus&) = default;
};

// Function 0.
asio::awaitable<std::expected<BatteryStatus, Error>> get_status(FeatureHandle handle);

}  // namespace quillfen::hidpp::feature::battery_status
