/*
 * Converts an RgbColor to and from six-digit hex text and words the message for a text that does
 * not parse.
 */
#include "core/color.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::core::color {

std::string RgbColor::to_hex() const { return fmt::format("{:02x}{:02x}{:02x}", red, green, blue); }

std::expected<RgbColor, std::string> RgbColor::parse_hex(std::string_view text) {
  auto fail = [&] { return std::unexpected(std::string(text)); };
  if (text.size() != 6) return fail();
  std::string_view digits = text;
  // The sign counts towards the six bytes, leaving five digits: "+12345" is 0x012345, so red 0x01,
  // green 0x23, blue 0x45.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint32_t value = 0;
  for (char c : digits) {
    const auto d = text::hex_digit(c);
    if (!d) return fail();
    value = value * 16 + *d;
  }
  // Each cast keeps only the low eight bits of the shifted number.
  return RgbColor{static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                  static_cast<std::uint8_t>(value)};
}

std::string invalid_color_error(std::string_view text) {
  return fmt::format("invalid RGB color {}: expected 6 hex digits (\"RRGGBB\", no '#')", text::debug_quote(text));
}

}  // namespace quillfen::core::color
