/*
 * Parses chord texts into a modifier mask and one HID usage, and words the errors. Each piece
 * between plus signs is tried first as a modifier and then as a key, so the order of pieces does
 * not matter: "K+Ctrl" equals "Ctrl+K". For "Ctrl+Shift+K" the mask grows from 0x04 to 0x06 and
 * the key is 0x04 + 10 = 0x0E.
 */
#include "core/binding/shortcut.hpp"

#include <array>
#include <optional>
#include <utility>

#include "core/text.hpp"

namespace quillfen::core::binding::shortcut {

namespace {

// Several words share a bit, so "win" and "meta" both give Super. The match is exact and expects
// lower case.
std::optional<std::uint8_t> modifier_bit(std::string_view lower) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> names{{
      {"cmd", modifier::Command},
      {"command", modifier::Command},
      {"shift", modifier::Shift},
      {"ctrl", modifier::Control},
      {"control", modifier::Control},
      {"alt", modifier::Alt},
      {"option", modifier::Alt},
      {"super", modifier::Super},
      {"win", modifier::Super},
      {"meta", modifier::Super},
  }};
  for (const auto& [name, bit] : names) {
    if (name == lower) return bit;
  }
  return std::nullopt;
}

// Expects a lower-cased, non-empty name: front() below has no meaning on an empty one, and
// parse_key_chord rejects empty pieces before it calls this.
std::optional<std::uint8_t> key_usage(std::string_view lower) {
  if (lower.size() == 1) {
    const char c = lower.front();
    if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(0x04 + (c - 'a'));
    if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x1E + (c - '1'));
    switch (c) {
      case '0': return 0x27;
      case '-': return 0x2D;
      case '=': return 0x2E;
      case '[': return 0x2F;
      case ']': return 0x30;
      case '\\': return 0x31;
      case ';': return 0x33;
      case '\'': return 0x34;
      case '`': return 0x35;
      case ',': return 0x36;
      case '.': return 0x37;
      case '/': return 0x38;
      default: return std::nullopt;
    }
  }
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 18> names{{
      {"enter", 0x28},     {"return", 0x28},  {"esc", 0x29},       {"escape", 0x29},
      {"backspace", 0x2A}, {"tab", 0x2B},     {"space", 0x2C},     {"home", 0x4A},
      {"pageup", 0x4B},    {"page-up", 0x4B}, {"delete", 0x4C},    {"end", 0x4D},
      {"pagedown", 0x4E},  {"page-down", 0x4E}, {"right", 0x4F},   {"left", 0x50},
      {"down", 0x51},      {"up", 0x52},
  }};
  for (const auto& [name, usage] : names) {
    if (name == lower) return usage;
  }
  // Function keys: "f" and an 8-bit decimal 1..20, leading zeros allowed.
  if (lower.front() == 'f') {
    // A lone "f" has already returned as the letter, so at least one character follows here. "f05"
    // reads as 5 and gives 0x3A + 4 = 0x3E; F13 starts the second run at 0x68.
    const auto n = text::parse_decimal<std::uint8_t>(lower.substr(1));
    if (n && *n >= 1 && *n <= 12) return static_cast<std::uint8_t>(0x3A + (*n - 1));
    if (n && *n >= 13 && *n <= 20) return static_cast<std::uint8_t>(0x68 + (*n - 13));
  }
  return std::nullopt;
}

}  // namespace

std::string to_string(const ShortcutError& error) {
  switch (error.kind()) {
    case ShortcutError::Kind::Empty: return "keyboard shortcut must not be empty";
    case ShortcutError::Kind::MissingKey: return "keyboard shortcut must contain a key";
    case ShortcutError::Kind::MultipleKeys: return "keyboard shortcut must contain exactly one key";
    case ShortcutError::Kind::UnsupportedToken: return "unsupported shortcut token: " + error.token();
  }
  return {};
}

std::expected<KeyChord, ShortcutError> parse_key_chord(std::string_view input) {
  const std::string_view whole = text::trim(input);
  if (whole.empty()) return std::unexpected(ShortcutError::empty());

  std::uint8_t bits = 0;
  std::optional<std::uint8_t> key;
  std::size_t begin = 0;
  while (true) {
    const std::size_t plus = whole.find('+', begin);
    const std::string_view raw =
        whole.substr(begin, plus == std::string_view::npos ? std::string_view::npos : plus - begin);
    const std::string_view piece = text::trim(raw);
    // The error carries the untrimmed piece, so blanks between two plus signs are kept in it. An
    // unknown word is reported trimmed instead.
    if (piece.empty()) return std::unexpected(ShortcutError::unsupported_token(std::string(raw)));
    const std::string lower = text::to_ascii_lower(piece);
    if (const auto bit = modifier_bit(lower)) {
      // Repeating a modifier, or using two words for it, sets the same bit again and is accepted.
      bits = static_cast<std::uint8_t>(bits | *bit);
    } else {
      // Tested before the lookup, so any second piece that is not a modifier counts as another
      // key: "a+foo" gives MultipleKeys, not UnsupportedToken.
      if (key) return std::unexpected(ShortcutError::multiple_keys());
      key = key_usage(lower);
      if (!key) return std::unexpected(ShortcutError::unsupported_token(std::string(piece)));
    }
    if (plus == std::string_view::npos) break;
    begin = plus + 1;
  }
  // Modifiers alone, as in "Ctrl+Shift", end up here.
  if (!key) return std::unexpected(ShortcutError::missing_key());
  return KeyChord{bits, *key};
}

}  // namespace quillfen::core::binding::shortcut
