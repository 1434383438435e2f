// TouchpadRawXy (0x6100) notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"

namespace quillfen::hidpp::feature::touchpad_raw_xy {

struct TouchpadPoint {
  std::uint16_t x = 0;       // 14 bits
  std::uint16_t y = 0;       // 14 bits
  std::uint8_t x_top = 0;    // the two top bits of the x byte
  std::uint8_t y_top = 0;    // the two top bits of the y byte
  std::uint8_t byte_a = 0;
  std::uint8_t byte_b = 0;
  std::uint8_t nibble = 0;   // high nibble of the point's last byte
  friend bool operator==(const TouchpadPoint&, const TouchpadPoint&) = default;
};

struct TouchpadRawXyEvent {  // function 0
  std::uint16_t word = 0;  // BE16(p0, p1)
  TouchpadPoint first;
  TouchpadPoint second;
  std::uint8_t low_nibble = 0;  // p15 & 0x0F
  bool bit2 = false;            // bit 2 of p8
  bool bit0 = false;            // bit 0 of p8
  friend bool operator==(const TouchpadRawXyEvent&, const TouchpadRawXyEvent&) = default;
};

std::optional<TouchpadRawXyEvent> decode_event(const HidppMessage& report);

using TouchpadRawXyObservation = channel::observation::Observation<TouchpadRawXyEvent>;
TouchpadRawXyObservation observe_touchpad_raw_xy(std::shared_ptr<channel::HidppChannel> channel,
                                                 std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::touchpad_raw_xy
