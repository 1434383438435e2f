// Thumbwheel (0x2150): the wheel's description, its reporting mode, and
// the feature's notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::thumbwheel {

// What getInfo (function 0) tells of the wheel.
struct WheelInfo {
  std::uint16_t native_resolution = 0;
  std::uint16_t diverted_resolution = 0;
  bool default_direction = false;  // bit 0 of byte 4
  bool single_tap = false;         // bit 3 of byte 5
  friend bool operator==(const WheelInfo&, const WheelInfo&) = default;
};

// Asked as a long request.
asio::awaitable<std::expected<WheelInfo, Error>> get_info(FeatureHandle handle);

enum class Reporting : std::uint8_t { Native = 0x00, Diverted = 0x01 };

// setReporting (function 2), always a long request; `invert` is sent as the
// direction byte.
asio::awaitable<std::expected<void, Error>> set_reporting(FeatureHandle handle, Reporting mode, std::uint8_t invert);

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
