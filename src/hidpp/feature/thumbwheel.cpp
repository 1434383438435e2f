#include "hidpp/feature/thumbwheel.hpp"

namespace quillfen::hidpp::feature::thumbwheel {

std::optional<ThumbwheelEvent> decode_event(const HidppMessage& m) {
  if (m.function() != 0) return std::nullopt;
  const std::uint8_t p5 = m.param(5);
  return ThumbwheelEvent{be16(m.param(0), m.param(1)), be16(m.param(2), m.param(3)), BoundedByte<3>{m.param(4)},
                         (p5 & 0x02) != 0, (p5 & 0x04) != 0, (p5 & 0x08) != 0};
}

ThumbwheelObservation observe_thumbwheel(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                         std::uint8_t feature_index) {
  return channel::observation::observe<ThumbwheelEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::thumbwheel
