// Which application window lies under the pointer, and whether a window is
// still the active one: synchronous X11 queries, each on a connection of its
// own, so any thread may call them at once. Every failure is a value.
#pragma once

#include <cstdint>
#include <optional>

#include "hook/app.hpp"

namespace quillfen::hook::linux::pointer {

struct PointerTarget {
  enum class Kind : std::uint32_t { Window = 0, NoWindow = 1, Unknown = 2, Unsupported = 3 };
  Kind kind = Kind::Unknown;
  std::uint32_t pid = 0;     // `Window` only
  std::uint64_t window = 0;  // `Window` only

  static PointerTarget of(Kind k) noexcept { return PointerTarget{k, 0, 0}; }
  friend bool operator==(const PointerTarget&, const PointerTarget&) = default;
};

struct PointerWindow {
  std::optional<ForegroundApp> app;  // `Window` only
  PointerTarget target;
  friend bool operator==(const PointerWindow&, const PointerWindow&) = default;
};

PointerWindow window_under_pointer();
bool active_window_matches(const PointerTarget& target);

}  // namespace quillfen::hook::linux::pointer
