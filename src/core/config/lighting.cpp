/*
 * Reads the two light sections of a device table into Lighting and LightSettings. Both go through
 * toml::read_record, which hands each field to a switch that picks its reader. They share
 * read_color and read_brightness, and differ in whether a leading '#' is accepted. An error in any
 * field is returned instead of a partly filled struct.
 */
#include "core/config/lighting.hpp"

#include <fmt/format.h>

namespace quillfen::core::config {

namespace {

std::expected<color::RgbColor, toml::Error> read_color(const toml::Value& v, bool allow_hash) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  std::string_view hex = *text;
  // Strips one '#' at most, and only for callers that allow it. The error below is built from the
  // stripped text, so it shows the colour without that '#'.
  if (allow_hash && hex.starts_with('#')) hex.remove_prefix(1);
  auto c = color::RgbColor::parse_hex(hex);
  if (!c) return std::unexpected(v.custom(color::invalid_color_error(hex)));
  return *c;
}

// The order matters beyond the switch: in array form, elements are matched to fields by position.
constexpr toml::Field kLightingFields[] = {{"enabled"}, {"color"}, {"brightness"}};
constexpr toml::Record kLightingRecord{"struct Lighting", kLightingFields};

constexpr toml::Field kLightFields[] = {
    {"enabled"}, {"auto_camera"}, {"brightness_percent"}, {"temperature_kelvin"}, {"color"}};
constexpr toml::Record kLightRecord{"struct LightSettings", kLightFields};

// Evaluated at compile time, which is what lets a field name stand as a case label. The labels
// follow the field list if it is reordered.
consteval std::size_t lighting_field(std::string_view key) { return toml::field_index(kLightingFields, key); }
consteval std::size_t light_field(std::string_view key) { return toml::field_index(kLightFields, key); }

}  // namespace

std::expected<std::uint8_t, toml::Error> read_brightness(const toml::Value& v) {
  auto n = toml::read_integer<std::uint8_t>(v);
  if (!n) return n;
  // Catches 101 to 255. A number such as 256 doesn't fit the integer type and fails in the read
  // above with that reader's own error.
  if (*n > 100) return std::unexpected(v.custom(fmt::format("brightness must be between 0 and 100, got {}", *n)));
  return *n;
}

std::expected<Lighting, toml::Error> Lighting::deserialize(const toml::Value& v) {
  Lighting out;
  auto done = toml::read_record(v, kLightingRecord,
                                [&](std::size_t field, const toml::Value& fv) -> std::expected<void, toml::Error> {
                                  switch (field) {
                                    case lighting_field("enabled"):
                                      return toml::assign(out.enabled, toml::read_bool(fv));
                                    case lighting_field("color"): return toml::assign(out.color, read_color(fv, true));
                                    case lighting_field("brightness"):
                                      return toml::assign(out.brightness, read_brightness(fv));
                                  }
                                  // Reached only by a field index without a case, such as a field
                                  // added to the list but not to the switch.
                                  return toml::unread_field(fv);
                                });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<LightSettings, toml::Error> LightSettings::deserialize(const toml::Value& v) {
  LightSettings out;
  auto done = toml::read_record(
      v, kLightRecord, [&](std::size_t field, const toml::Value& fv) -> std::expected<void, toml::Error> {
        switch (field) {
          case light_field("enabled"): return toml::assign(out.enabled, toml::read_bool(fv));
          case light_field("auto_camera"): return toml::assign(out.auto_camera, toml::read_bool(fv));
          case light_field("brightness_percent"): return toml::assign(out.brightness_percent, read_brightness(fv));
          case light_field("temperature_kelvin"):
            // Limited only by the 16-bit type; no narrower temperature range is checked here.
            return toml::assign(out.temperature_kelvin, toml::read_integer<std::uint16_t>(fv));
          // Passes false, so a '#' stays in the text given to the colour parser, unlike in
          // Lighting.
          case light_field("color"): return toml::assign(out.color, read_color(fv, false));
        }
        return toml::unread_field(fv);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config
