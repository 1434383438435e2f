// RgbEffects (0x8071) notifications.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

// One decoded notification. The alternative held in value is the only record of which function
// sent it, so visit the variant rather than look for a function field.
struct RgbEffectsEvent {
  struct Function0 {
    std::uint8_t byte0 = 0;
    std::uint16_t word = 0;  // BE16(p1, p2)
    friend bool operator==(const Function0&, const Function0&) = default;
  };
  struct State {  // function 1
    ThreeWay state;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Function2 {
    // Ranges over 0 to 2; p12 = 0x0C sets both bits and still gives 2.
    std::uint8_t kind = 0;  // 2 when bit 3 of p12 is set, else bit 2
    std::array<std::uint8_t, 4> head{};  // p0..p3
    std::array<std::uint8_t, 8> body{};  // p4..p11
    std::uint8_t low_bits = 0;           // p12 & 0x03
    friend bool operator==(const Function2&, const Function2&) = default;
  };
  // Equality compares the held alternative before its fields, so a zero Function0 differs from a
  // zero State.
  std::variant<Function0, State, Function2> value;
  friend bool operator==(const RgbEffectsEvent&, const RgbEffectsEvent&) = default;
};

// Empty for functions above 2. The software id is not checked, because function() shifts it out.
std::optional<RgbEffectsEvent> decode_event(const HidppMessage& report);

using RgbEffectsObservation = channel::observation::Observation<RgbEffectsEvent>;
RgbEffectsObservation observe_rgb_effects(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::rgb_effects
