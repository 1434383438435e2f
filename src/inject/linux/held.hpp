// Key chords held down while a control stays pressed. One process-wide count
// per key lets several controls hold overlapping chords: a key goes down
// with its first holder and up with its last.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/binding/shortcut.hpp"

namespace quillfen::inject::linux {

// One key of a held chord.
struct KeyUnit {
  enum class Kind : std::uint8_t { Meta = 0, Ctrl = 1, Shift = 2, Alt = 3, Key = 4 };
  Kind kind = Kind::Key;
  std::uint8_t usage = 0;  // Key only

  static constexpr KeyUnit of(Kind k) noexcept { return {k, 0}; }
  static constexpr KeyUnit key(std::uint8_t u) noexcept { return {Kind::Key, u}; }
  friend constexpr bool operator==(const KeyUnit&, const KeyUnit&) = default;
  friend constexpr auto operator<=>(const KeyUnit&, const KeyUnit&) = default;
};

// Ctrl (for command or control), Shift, Alt, Meta, then the key.
std::vector<KeyUnit> chord_units(const core::binding::KeyChord& chord);

// Moves one holder from `previous` to `next` (either may be none) and emits
// the release edges, then the press edges, of the keys whose holding changed.
void update_held_shortcut(std::optional<core::binding::KeyChord> previous,
                          std::optional<core::binding::KeyChord> next);

}  // namespace quillfen::inject::linux
