// Backlight2 (0x1982): the backlight notification.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::backlight {

// Fields in the order the event lists them: p2, p3, p0, p1.
struct BacklightEvent {
  std::uint8_t byte2 = 0;  // below 6
  std::uint8_t byte3 = 0;  // below 7
  std::uint8_t byte0 = 0;
  std::uint8_t byte1 = 0;
  friend bool operator==(const BacklightEvent&, const BacklightEvent&) = default;
};

std::optional<BacklightEvent> decode_event(const HidppMessage& report);

using BacklightObservation = channel::observation::Observation<BacklightEvent>;
BacklightObservation observe_backlight(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::backlight
