// Light settings of a device table: `lighting` (one colour, a brightness, on
// or off) and `light` (a lamp: power, camera following, brightness, colour
// temperature, optional colour).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/color.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

struct Lighting {
  bool enabled = true;
  color::RgbColor color{255, 255, 255};
  std::uint8_t brightness = 100;  // 0..=100

  friend bool operator==(const Lighting&, const Lighting&) = default;

  // A table or array of {enabled, color, brightness} ("struct Lighting");
  // the colour may carry one leading '#'.
  static std::expected<Lighting, toml::Error> deserialize(const toml::Value& v);
};

struct LightSettings {
  bool enabled = true;
  bool auto_camera = false;
  std::uint8_t brightness_percent = 100;  // 0..=100
  std::optional<std::uint16_t> temperature_kelvin;
  std::optional<color::RgbColor> color;

  friend bool operator==(const LightSettings&, const LightSettings&) = default;

  // A table or array of {enabled, auto_camera, brightness_percent,
  // temperature_kelvin, color} ("struct LightSettings"); no '#' allowed.
  static std::expected<LightSettings, toml::Error> deserialize(const toml::Value& v);
};

// An integer 0..=255, above 100 failing with
// "brightness must be between 0 and 100, got {}".
std::expected<std::uint8_t, toml::Error> read_brightness(const toml::Value& v);

}  // namespace quillfen::core::config
