// DualPlatform (0x4530) notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::dual_platform {

// One platform notification. The equality operator compares the platform alone, so two reports of
// the same platform are equal.
struct DualPlatformEvent {
  std::uint8_t platform = 0;  // 0 or 1
  friend bool operator==(const DualPlatformEvent&, const DualPlatformEvent&) = default;
};

// Gives nothing for a report with another function byte or a platform above 1; p0 = 1 gives
// platform 1.
std::optional<DualPlatformEvent> decode_event(const HidppMessage& report);

using DualPlatformObservation = channel::observation::Observation<DualPlatformEvent>;
DualPlatformObservation observe_dual_platform(std::shared_ptr<channel::HidppChannel> channel,
                                              std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::dual_platform
