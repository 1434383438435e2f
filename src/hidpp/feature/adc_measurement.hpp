// AdcMeasurement (0x1F20): the measured battery voltage and its flags byte.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::adc_measurement {

struct AdcMeasurement {
  std::uint16_t millivolts = 0;  // BE16(p0, p1)
  std::uint8_t flags = 0;        // p2; bit 0 clear while no measurement is ready
  friend bool operator==(const AdcMeasurement&, const AdcMeasurement&) = default;
};

// Function 0.
asio::awaitable<std::expected<AdcMeasurement, Error>> get_measurement(FeatureHandle handle);

}  // namespace quillfen::hidpp::feature::adc_measurement
