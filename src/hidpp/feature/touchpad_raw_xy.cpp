#include "hidpp/feature/touchpad_raw_xy.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::touchpad_raw_xy {

namespace {

// The point whose x bytes start at p[i]: x at i, i+1; y at i+2, i+3; then
// two bytes and the byte whose high nibble ends the point.
TouchpadPoint point(const HidppMessage& m, std::size_t i) {
  const std::uint8_t xh = m.param(i);
  const std::uint8_t yh = m.param(i + 2);
  return TouchpadPoint{be16(static_cast<std::uint8_t>(xh & 0x3F), m.param(i + 1)),
                       be16(static_cast<std::uint8_t>(yh & 0x3F), m.param(i + 3)),
                       static_cast<std::uint8_t>(xh >> 6),
                       static_cast<std::uint8_t>(yh >> 6),
                       m.param(i + 4),
                       m.param(i + 5),
                       static_cast<std::uint8_t>(m.param(i + 6) >> 4)};
}

}  // namespace

std::optional<TouchpadRawXyEvent> decode_event(const HidppMessage& m) {
  if (m.function() != 0) return std::nullopt;
  const std::uint8_t p8 = m.param(8);
  return TouchpadRawXyEvent{be16(m.param(0), m.param(1)), point(m, 2), point(m, 9),
                            static_cast<std::uint8_t>(m.param(15) & 0x0F), (p8 & 0x04) != 0, (p8 & 0x01) != 0};
}

TouchpadRawXyObservation observe_touchpad_raw_xy(std::shared_ptr<channel::HidppChannel> channel,
                                                 std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<TouchpadRawXyEvent>(std::move(channel), device_index, feature_index,
                                                           &decode_event);
}

}  // namespace quillfen::hidpp::feature::touchpad_raw_xy
