// A device's battery as the probe cache keeps it, the inventory publishes it
// and the IPC wire carries it.
#pragma once

#include <cstdint>

namespace quillfen::core::hid::battery {

enum class BatteryLevel : std::uint8_t { Critical = 0, Low = 1, Good = 2, Full = 3, Unknown = 4 };
inline constexpr std::uint8_t kBatteryLevelCount = 5;
static_assert(static_cast<std::uint8_t>(BatteryLevel::Unknown) + 1 == kBatteryLevelCount);

// One type for the charge status of the inventory snapshot and the file.
enum class ChargingStatus : std::uint8_t {
  Discharging = 0,
  Charging = 1,
  ChargingSlow = 2,
  Full = 3,
  Error = 4,
  Unknown = 5,
};
inline constexpr std::uint8_t kChargingStatusCount = 6;
static_assert(static_cast<std::uint8_t>(ChargingStatus::Unknown) + 1 == kChargingStatusCount);

struct BatteryInfo {
  std::uint8_t percentage = 0;
  BatteryLevel level = BatteryLevel::Unknown;
  ChargingStatus status = ChargingStatus::Unknown;
  friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
};

}  // namespace quillfen::core::hid::battery
