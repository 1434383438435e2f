// Illumination (0x1990) notifications.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::illumination {

// One decoded notification. Which alternative is held identifies functions 0 and 4; the shared
// form needs its own function field as well.
struct IlluminationEvent {
  struct Function0 {
    std::uint8_t state = 0;  // p0 & 0x01
    friend bool operator==(const Function0&, const Function0&) = default;
  };
  // Functions 1, 2 and 3: one 16-bit value, BE16(p0, p1).
  struct Value {
    // Takes part in equality, so the same value reported by functions 1 and 2 compares unequal.
    std::uint8_t function = 1;
    std::uint16_t value = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Function4 {
    BoundedByte<2> byte0;    // 0, 1, 2, else other
    std::uint16_t word = 0;  // BE16(p1, p2)
    friend bool operator==(const Function4&, const Function4&) = default;
  };
  // A default-constructed event holds Function0 with state 0, just like a decoded one whose low
  // bit is clear; "no event" is therefore expressed by the optional around it, not by an empty
  // variant.
  std::variant<Function0, Value, Function4> value;
  friend bool operator==(const IlluminationEvent&, const IlluminationEvent&) = default;
};

std::optional<IlluminationEvent> decode_event(const HidppMessage& report);

using IlluminationObservation = channel::observation::Observation<IlluminationEvent>;
IlluminationObservation observe_illumination(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                             std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::illumination
