// ColorLedEffects (0x8070): the zone count, the colour write of one zone,
// and the effect notification.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::color_led_effects {

// Function 0: p0, the number of zones.
asio::awaitable<std::expected<std::uint8_t, Error>> get_zone_count(FeatureHandle handle);
// Function 3, a long request: p0 zone, p1 1, p2-4 the colour; any reply is
// success.
asio::awaitable<std::expected<void, Error>> set_zone_colour(FeatureHandle handle, std::uint8_t zone, std::uint8_t r,
                                                            std::uint8_t g, std::uint8_t b);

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
