// ColorLedEffects (0x8070): the effect notification.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::color_led_effects {

struct ColorLedEffectsEvent {
  std::uint16_t word = 0;  // BE16(p1, p2)
  std::uint8_t byte0 = 0;
  friend bool operator==(const ColorLedEffectsEvent&, const ColorLedEffectsEvent&) = default;
};

std::optional<ColorLedEffectsEvent> decode_event(const HidppMessage& report);

using ColorLedEffectsObservation = channel::observation::Observation<ColorLedEffectsEvent>;
ColorLedEffectsObservation observe_color_led_effects(std::shared_ptr<channel::HidppChannel> channel,
                                                     std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::color_led_effects
