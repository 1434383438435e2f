/*
 * Turns the messages of one feature into typed RgbEffectsEvent values, choosing the layout by
 * function number. observe_rgb_effects passes decode_event to the shared observation helper as the
 * decoder for its subscribers' events.
 */
#include "hidpp/feature/rgb_effects_event.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

std::optional<RgbEffectsEvent> decode_event(const HidppMessage& m) {
  switch (m.function()) {
    case 0: return RgbEffectsEvent{RgbEffectsEvent::Function0{m.param(0), be16(m.param(1), m.param(2))}};
    case 1: return RgbEffectsEvent{RgbEffectsEvent::State{ThreeWay{m.param(0)}}};
    case 2: {
      RgbEffectsEvent::Function2 e;
      const std::uint8_t p12 = m.param(12);
      // Bit 3 outranks bit 2, and bits 0 and 1 are kept apart in low_bits: p12 = 0x0D gives kind 2
      // and low_bits 1, while p12 = 0x05 gives kind 1 and low_bits 1.
      e.kind = (p12 & 0x08) ? 2 : static_cast<std::uint8_t>((p12 >> 2) & 0x01);
      for (std::size_t i = 0; i < e.head.size(); ++i) e.head[i] = m.param(i);
      for (std::size_t i = 0; i < e.body.size(); ++i) e.body[i] = m.param(4 + i);
      e.low_bits = static_cast<std::uint8_t>(p12 & 0x03);
      return RgbEffectsEvent{e};
    }
    default: return std::nullopt;
  }
}

RgbEffectsObservation observe_rgb_effects(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index) {
  return channel::observation::observe<RgbEffectsEvent>(std::move(channel), device_index, feature_index,
                                                        &decode_event);
}

}  // namespace quillfen::hidpp::feature::rgb_effects
