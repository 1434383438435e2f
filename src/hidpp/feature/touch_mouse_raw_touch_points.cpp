/*
 * Unpacks up to four touch points from a function 0 message, four bytes to each, and a single byte
 * from function 1. The observation helper receives decode_event as its decoder.
 */
#include "hidpp/feature/touch_mouse_raw_touch_points.hpp"

namespace quillfen::hidpp::feature::touch_mouse_raw_touch_points {

std::optional<TouchPointsEvent> decode_event(const HidppMessage& m) {
  switch (m.function()) {
    case 0: {
      TouchPointsEvent::Points e;
      for (std::size_t g = 0; g < e.points.size(); ++g) {
        const std::uint8_t a = m.param(4 * g), b = m.param(4 * g + 1), c = m.param(4 * g + 2), d = m.param(4 * g + 3);
        // Skipping leaves this slot empty and does not move later points down.
        if (a == 0xFF) continue;
        // c holds the low nibbles of both coordinates: bytes 12 34 56 78 give x = 0x126, y =
        // 0x345, low = 8 and high = 7.
        e.points[g] = TouchPoint{static_cast<std::uint16_t>(a * 16 + (c & 0x0F)), static_cast<std::uint16_t>(b * 16 + (c >> 4)),
                                 static_cast<std::uint8_t>(d & 0x0F), static_cast<std::uint8_t>(d >> 4)};
      }
      return TouchPointsEvent{e};
    }
    case 1: return TouchPointsEvent{TouchPointsEvent::Function1{m.param(0)}};
    default: return std::nullopt;
  }
}

TouchPointsObservation observe_touch_points(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                            std::uint8_t feature_index) {
  return channel::observation::observe<TouchPointsEvent>(std::move(channel), device_index, feature_index,
                                                         &decode_event);
}

}  // namespace quillfen::hidpp::feature::touch_mouse_raw_touch_points
