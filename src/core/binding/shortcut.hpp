// Key chords: a set of modifier keys plus exactly one other key, the key
// being a USB HID Keyboard/Keypad usage, as the injector presses them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillfen::core::binding::shortcut {

// Modifier bits of a chord. Command and control are distinct bits; the
// injector decides what each means on the host.
namespace modifier {
inline constexpr std::uint8_t Command = 0x01;
inline constexpr std::uint8_t Shift = 0x02;
inline constexpr std::uint8_t Control = 0x04;
inline constexpr std::uint8_t Alt = 0x08;
inline constexpr std::uint8_t Super = 0x10;
}  // namespace modifier

struct KeyChord {
  std::uint8_t modifiers = 0;
  std::uint8_t usage = 0;

  friend constexpr bool operator==(const KeyChord&, const KeyChord&) = default;
};

// Why a text is not a chord.
class ShortcutError {
 public:
  enum class Kind : std::uint8_t { Empty = 0, MissingKey = 1, MultipleKeys = 2, UnsupportedToken = 3 };

  static ShortcutError empty() { return ShortcutError(Kind::Empty, {}); }
  static ShortcutError missing_key() { return ShortcutError(Kind::MissingKey, {}); }
  static ShortcutError multiple_keys() { return ShortcutError(Kind::MultipleKeys, {}); }
  static ShortcutError unsupported_token(std::string token) {
    return ShortcutError(Kind::UnsupportedToken, std::move(token));
  }

  Kind kind() const noexcept { return kind_; }
  // The offending piece of an UnsupportedToken error; empty otherwise.
  const std::string& token() const noexcept { return token_; }

  friend bool operator==(const ShortcutError&, const ShortcutError&) = default;

 private:
  ShortcutError(Kind kind, std::string token) : kind_(kind), token_(std::move(token)) {}
  Kind kind_;
  std::string token_;
};

// The user-facing display text.
std::string to_string(const ShortcutError& error);

// Parses a chord text such as "Ctrl+Shift+K".
std::expected<KeyChord, ShortcutError> parse_key_chord(std::string_view text);

}  // namespace quillfen::core::binding::shortcut

namespace quillfen::core::binding {
using shortcut::KeyChord;
using shortcut::parse_key_chord;
using shortcut::ShortcutError;
}  // namespace quillfen::core::binding

template <>
struct fmt::formatter<quillfen::core::binding::shortcut::ShortcutError> : fmt::formatter<std::string_view> {
  auto format(const quillfen::core::binding::shortcut::ShortcutError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::binding::shortcut::to_string(e), ctx);
  }
};
