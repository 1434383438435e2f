// The key of the `keyboard` bindings table: up to four modifier flags and one
// of Escape and F1..F19, identified by its macOS virtual key code. Its text
// form is a narrower language than chord text and is never mixed with it.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillfen::core::binding {

struct KeyboardShortcut {
  std::uint16_t key_code = 0;
  bool shift = false;
  bool control = false;
  bool alt = false;
  bool command = false;

  // Field order is the table order: key code, then shift, control, alt, command.
  friend constexpr auto operator<=>(const KeyboardShortcut&, const KeyboardShortcut&) = default;
};

// Gives the shortcut, or one of the texts "empty segment",
// "unknown modifier '{modifier}'", "unknown key '{key}'".
std::expected<KeyboardShortcut, std::string> parse_keyboard_shortcut(std::string_view text);

}  // namespace quillfen::core::binding
