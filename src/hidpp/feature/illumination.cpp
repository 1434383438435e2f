/*
 * Decodes illumination notifications into typed events and registers that decoder for one device
 * and feature index.
 */
#include "hidpp/feature/illumination.hpp"

namespace quillfen::hidpp::feature::illumination {

// Looks at the function and parameters alone; matching the device, feature index and software id
// is left to the caller.
std::optional<IlluminationEvent> decode_event(const HidppMessage& m) {
  const std::uint8_t f = m.function();
  switch (f) {
    case 0: return IlluminationEvent{IlluminationEvent::Function0{static_cast<std::uint8_t>(m.param(0) & 0x01)}};
    case 1:
    case 2:
    // Three functions share this form, so the function number is kept: p0 0x01 and p1 0x2C give
    // 300.
    case 3: return IlluminationEvent{IlluminationEvent::Value{f, be16(m.param(0), m.param(1))}};
    case 4: return IlluminationEvent{IlluminationEvent::Function4{BoundedByte<2>{m.param(0)}, be16(m.param(1), m.param(2))}};
    default: return std::nullopt;
  }
}

IlluminationObservation observe_illumination(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                             std::uint8_t feature_index) {
  return channel::observation::observe<IlluminationEvent>(std::move(channel), device_index, feature_index,
                                                          &decode_event);
}

}  // namespace quillfen::hidpp::feature::illumination
