// One command for a Litra light, as the light methods receive it and hand it
// on to the report encoder, which judges the values. A plain value, so the
// IPC wire carries it without the device layer.
#pragma once

#include <cstdint>
#include <variant>

namespace quillfen::core::hid::litra {

struct LitraCommand {
  struct Power {
    bool on;
    bool operator==(const Power&) const = default;
  };
  struct BrightnessPercent {
    std::uint8_t percent;  // valid 0..=100
    bool operator==(const BrightnessPercent&) const = default;
  };
  struct TemperatureKelvin {
    std::uint16_t kelvin;  // valid 2700..=6500 in steps of 100
    bool operator==(const TemperatureKelvin&) const = default;
  };
  struct BrightnessNative {
    std::uint16_t level;  // valid 20..=250
    bool operator==(const BrightnessNative&) const = default;
  };
  using Value = std::variant<Power, BrightnessPercent, TemperatureKelvin, BrightnessNative>;  // index = tag

  Value value;
  bool operator==(const LitraCommand&) const = default;
};

}  // namespace quillfen::core::hid::litra
