// Thumbwheel (0x2150) notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::thumbwheel {

struct ThumbwheelEvent {  // function 0
  std::uint16_t rotation = 0;    // BE16(p0, p1)
  std::uint16_t time_stamp = 0;  // BE16(p2, p3)
  BoundedByte<3> state;          // p4
  bool flag1 = false;            // bits 1, 2 and 3 of p5
  bool flag2 = false;
  bool flag3 = false;
  friend bool operator==(const ThumbwheelEvent&, const ThumbwheelEvent&) = default;
};

std::optional<ThumbwheelEvent> decode_event(const HidppMessage& report);

using ThumbwheelObservation = channel::observation::Observation<ThumbwheelEvent>;
ThumbwheelObservation observe_thumbwheel(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                         std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::thumbwheel
