// TouchMouseRawTouchPoints (0x6110) notifications.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::touch_mouse_raw_touch_points {

// One point unpacked from four message bytes a, b, c and d.
struct TouchPoint {
  // a supplies the upper eight bits and c's low nibble the rest. Since a = 0xFF marks an absent
  // point, a decoded x is at most 0xFEF.
  std::uint16_t x = 0;  // 12 bits
  // b has no reserved value, so y can reach 0xFFF.
  std::uint16_t y = 0;  // 12 bits
  std::uint8_t low = 0;   // d & 0x0F
  std::uint8_t high = 0;  // d >> 4
  friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
};

struct TouchPointsEvent {
  struct Points {  // function 0; a point whose first byte is 0xFF is absent
    // The index is the point's place in the message, so gaps can occur: test each slot.
    std::array<std::optional<TouchPoint>, 4> points{};
    friend bool operator==(const Points&, const Points&) = default;
  };
  struct Function1 {
    std::uint8_t byte0 = 0;
    friend bool operator==(const Function1&, const Function1&) = default;
  };
  // A default event holds Points with all four slots empty.
  std::variant<Points, Function1> value;
  friend bool operator==(const TouchPointsEvent&, const TouchPointsEvent&) = default;
};

std::optional<TouchPointsEvent> decode_event(const HidppMessage& report);

using TouchPointsObservation = channel::observation::Observation<TouchPointsEvent>;
TouchPointsObservation observe_touch_points(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                            std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::touch_mouse_raw_touch_points
