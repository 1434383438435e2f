// Battery readings: the voltage curve and the read through whichever battery
// feature the walk chose, with the probe cache's battery as fallback.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "device/inventory/probe_cache.hpp"
#include "hid/probe_cache.hpp"
#include "hidpp/channel.hpp"

namespace quillfen::device::inventory::mappings {

// Percent from millivolts along the 13-point discharge curve: 100 above
// 4185 mV, 0 below 3500 mV, linear with rounding half up between points.
std::uint8_t voltage_to_percent(std::uint16_t millivolts) noexcept;

// 90 and up full, 50 good, 20 low, below critical.
hid::probe_cache::BatteryLevel level_from_percent(std::uint8_t percent) noexcept;

struct BatteryReading {
  std::optional<hid::probe_cache::BatteryInfo> battery;
  bool battery_pending = false;  // an ADC device had no measurement ready
  friend bool operator==(const BatteryReading&, const BatteryReading&) = default;
};

// At most one request; never fails (every failure falls back to the cached
// entry's battery, or none).
asio::awaitable<BatteryReading> read_battery(const CachedProbe* cached,
                                             std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                             std::uint8_t device_index, hid::probe_cache::BatterySource::Kind kind,
                                             std::uint8_t feature_index);

}  // namespace quillfen::device::inventory::mappings
