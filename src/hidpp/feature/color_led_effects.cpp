#include "hidpp/feature/color_led_effects.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::color_led_effects {

std::optional<ColorLedEffectsEvent> decode_event(const HidppMessage& m) {
  if (m.function_byte() != 0) return std::nullopt;
  return ColorLedEffectsEvent{be16(m.param(1), m.param(2)), m.param(0)};
}

ColorLedEffectsObservation observe_color_led_effects(std::shared_ptr<channel::HidppChannel> channel,
                                                     std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<ColorLedEffectsEvent>(std::move(channel), device_index, feature_index,
                                                             &decode_event);
}

}  // namespace quillfen::hidpp::feature::color_led_effects
