// SolarKeyboardDashboard (0x4301) notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::solar_keyboard_dashboard {

// One struct serves three functions because their parameters are laid out alike; function tells
// them apart and counts in equality.
struct SolarDashboardEvent {
  std::uint8_t function = 0;  // 0, 1 or 2
  std::uint16_t word = 0;     // BE16(p1, p2)
  std::uint8_t byte0 = 0;
  friend bool operator==(const SolarDashboardEvent&, const SolarDashboardEvent&) = default;
};

// Empty when the function byte is 0x30 or more, so function stays within 0 to 2.
std::optional<SolarDashboardEvent> decode_event(const HidppMessage& report);

using SolarDashboardObservation = channel::observation::Observation<SolarDashboardEvent>;
// Takes over the caller's channel reference by move.
SolarDashboardObservation observe_solar_dashboard(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::solar_keyboard_dashboard
