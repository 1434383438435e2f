// BatteryVoltage (0x1001): the battery voltage and its flags byte.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::battery_voltage {

struct BatteryVoltage {
  std::uint16_t millivolts = 0;  // BE16(p0, p1)
  std::uint8_t flags = 0;        // p2
  friend bool operator==(const BatteryVoltage&, const BatteryVoltage&) = default;
};

// Function 0.
asio::awaitable<std::expected<BatteryVoltage, Error>> get_voltage(FeatureHandle handle);

}  // namespace quillfen::hidpp::feature::battery_voltage
