// The colour value of the whole system and its "rrggbb" text form.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillfen::core::color {

struct RgbColor {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  // Six lower-case hex digits, red first, no prefix.
  std::string to_hex() const;

  // Exactly six bytes read as one base-16 number (one leading '+' allowed,
  // as an unsigned-integer parser takes it); the error is the text itself.
  static std::expected<RgbColor, std::string> parse_hex(std::string_view text);

  bool operator==(const RgbColor&) const = default;
};

// "invalid RGB color "<text>": expected 6 hex digits ("RRGGBB", no '#')"
std::string invalid_color_error(std::string_view text);

}  // namespace quillfen::core::color
