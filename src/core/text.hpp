// Text helpers shared by every component: quoting for debug forms, UTF-8
// checks and repair, Unicode whitespace trimming, ASCII case folding, fixed
// hex forms and strict decimal parsing.
#pragma once

#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace quillfen::core::text {

// The string between double quotes, with `"` `\` `\n` `\r` `\t` `\0` escaped
// by a backslash and every other control character as `\u{..}` (lowercase
// hex, no leading zeros). Invalid UTF-8 sequences show as U+FFFD.
std::string debug_quote(std::string_view s);

// Same, for a single optional string: `Some("..")` or `None`.
std::string debug_quote_option(const std::optional<std::string>& s);

// An optional's debug form: `Some(<show(value)>)` or `None`.
template <class T, class Show>
std::string debug_option(const std::optional<T>& v, Show&& show) {
  if (!v) return "None";
  std::string out = "Some(";
  out += show(*v);
  out += ')';
  return out;
}

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes) noexcept;

// Offset of the first byte that does not start a well-formed sequence, or
// none when the whole input is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes) noexcept;

// The input with every maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
std::string lossy_utf8(std::span<const std::uint8_t> bytes);

// Decodes one code point at `pos`. Returns the code point and its length in
// bytes, or none (with the length of the maximal ill-formed subsequence in
// `bad_len`, at least 1) when the bytes there are not well-formed.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
std::optional<Decoded> decode_utf8(std::string_view bytes, std::size_t pos,
                                   std::size_t* bad_len = nullptr) noexcept;

// The number of Unicode scalar values of a UTF-8 text.
std::size_t code_points(std::string_view s) noexcept;

// Appends `cp` encoded as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t cp) noexcept;

// Trimming of leading/trailing Unicode White_Space characters.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;

// ASCII-only case folding: bytes outside A-Z / a-z are left alone.
constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string to_ascii_lower(std::string_view s);
std::string to_ascii_upper(std::string_view s);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

// "0x%02x" and "0x%04x".
std::string hex2(std::uint8_t v);
std::string hex4(std::uint16_t v);

// The value of one hexadecimal digit, either case.
constexpr std::optional<std::uint8_t> hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

// Why a decimal integer did not parse. Display texts follow the usual
// wording of integer parsing errors.
enum class ParseIntError : std::uint8_t {
  Empty,         // "cannot parse integer from empty string"
  InvalidDigit,  // "invalid digit found in string"
  PosOverflow,   // "number too large to fit in target type"
  NegOverflow,   // "number too small to fit in target type"
};
std::string_view to_string(ParseIntError e) noexcept;

// Whether one leading '+' is accepted before the digits.
enum class PlusSign : std::uint8_t { Reject, Accept };

// Parses a decimal integer: ASCII digits only, no whitespace, an optional
// leading '-' for signed types and, when asked, one leading '+'. A lone sign
// is an invalid digit.
template <std::integral T>
  requires(!std::same_as<T, bool>)
std::expected<T, ParseIntError> parse_decimal(std::string_view s,
                                              PlusSign plus = PlusSign::Reject) noexcept {
  if (s.empty()) return std::unexpected(ParseIntError::Empty);
  bool negative = false;
  if (s.front() == '+' && plus == PlusSign::Accept) {
    s.remove_prefix(1);
  } else if (s.front() == '-' && std::is_signed_v<T>) {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(ParseIntError::InvalidDigit);
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
  }
  // Accumulate in the widest type of the same signedness, checking per step.
  using Wide = std::conditional_t<std::is_signed_v<T>, std::intmax_t, std::uintmax_t>;
  Wide value = 0;
  constexpr Wide max = static_cast<Wide>(std::numeric_limits<T>::max());
  constexpr Wide min = static_cast<Wide>(std::numeric_limits<T>::min());
  for (char c : s) {
    const auto digit = static_cast<Wide>(c - '0');
    if (!negative) {
      if (value > (max - digit) / 10) return std::unexpected(ParseIntError::PosOverflow);
      value = value * 10 + digit;
    } else {
      if (value < (min + digit) / 10) return std::unexpected(ParseIntError::NegOverflow);
      value = value * 10 - digit;
    }
  }
  return static_cast<T>(value);
}

}  // namespace quillfen::core::text
