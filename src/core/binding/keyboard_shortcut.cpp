/*
 * Turns a text such as "cmd+shift+f5" into a KeyboardShortcut. The text is cut at each plus sign,
 * the pieces before the last must be modifiers, and the last is looked up in a fixed key table. A
 * failure ends the parse with its message. The example gives key code 96 with command and shift
 * set.
 */
#include "core/binding/keyboard_shortcut.hpp"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::core::binding {

namespace {

// The codes follow no numeric order, so they are tabled one by one. The match is exact, so the
// caller lower-cases the name first.
std::optional<std::uint16_t> key_code(std::string_view lower) {
  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 20> keys{{
      {"esc", 53},  {"f1", 122},  {"f2", 120},  {"f3", 99},   {"f4", 118},
      {"f5", 96},   {"f6", 97},   {"f7", 98},   {"f8", 100},  {"f9", 101},
      {"f10", 109}, {"f11", 103}, {"f12", 111}, {"f13", 105}, {"f14", 107},
      {"f15", 113}, {"f16", 106}, {"f17", 64},  {"f18", 79},  {"f19", 80},
  }};
  for (const auto& [name, code] : keys) {
    if (name == lower) return code;
  }
  return std::nullopt;
}

}  // namespace

std::expected<KeyboardShortcut, std::string> parse_keyboard_shortcut(std::string_view input) {
  std::vector<std::string_view> pieces;
  std::size_t begin = 0;
  while (true) {
    const std::size_t plus = input.find('+', begin);
    // An empty input still yields one piece, an empty one, so pieces is never empty when back() is
    // called.
    pieces.push_back(text::trim(
        input.substr(begin, plus == std::string_view::npos ? std::string_view::npos : plus - begin)));
    if (plus == std::string_view::npos) break;
    begin = plus + 1;
  }
  // Every piece is checked for emptiness before any is interpreted.
  for (const auto piece : pieces) {
    if (piece.empty()) return std::unexpected(std::string("empty segment"));
  }

  KeyboardShortcut shortcut;
  // The last piece is left out, so "f5" alone needs no modifier, while "f5+cmd" fails with unknown
  // modifier 'f5'.
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string lower = text::to_ascii_lower(pieces[i]);
    if (lower == "cmd" || lower == "command") {
      shortcut.command = true;
    } else if (lower == "ctrl" || lower == "control") {
      shortcut.control = true;
    } else if (lower == "alt" || lower == "option") {
      shortcut.alt = true;
    } else if (lower == "shift") {
      shortcut.shift = true;
    } else {
      return std::unexpected(fmt::format("unknown modifier '{}'", lower));
    }
  }
  const std::string key = text::to_ascii_lower(pieces.back());
  const auto code = key_code(key);
  if (!code) return std::unexpected(fmt::format("unknown key '{}'", key));
  shortcut.key_code = *code;
  return shortcut;
}

}  // namespace quillfen::core::binding
