// UnifiedBattery (0x1004): the battery status, read and notified.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::feature::unified_battery {

struct UnifiedBatteryStatus {
  std::uint8_t level = 0;            // exactly one of 1, 2, 4, 8
  std::uint8_t charging_status = 0;  // 0 to 7
  std::uint8_t state_of_charge = 0;  // percent
  friend bool operator==(const UnifiedBatteryStatus&, const UnifiedBatteryStatus&) = default;
};

// The notification's event carries the same fields.
using UnifiedBatteryEvent = UnifiedBatteryStatus;

// Nothing unless `function` is 0, p1 is exactly one of 1, 2, 4, 8 and p2 is
// below 8.
std::optional<UnifiedBatteryStatus> parse_status(std::uint8_t function, std::uint8_t p0, std::uint8_t p1,
                                                 std::uint8_t p2) noexcept;

// Function 1, laid out as the notification; `UnsupportedResponse` for a
// reply that does not parse.
asio::awaitable<std::expected<UnifiedBatteryStatus, Error>> get_status(FeatureHandle handle);

std::optional<UnifiedBatteryEvent> decode_event(const HidppMessage& report);

using UnifiedBatteryObservation = channel::observation::Observation<UnifiedBatteryEvent>;
UnifiedBatteryObservation observe_unified_battery(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::unified_battery
