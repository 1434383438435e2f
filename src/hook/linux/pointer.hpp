// Which application window lies under the pointer, and whether a window is
// still the active one: synchronous X11 queries, each on a connection of its
// own, so any thread may call them at once. Every failure is a value.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

// The property's 32-bit values; none when the atom cannot be interned, the
// request fails or the format is not 32 (as for a missing property).
std::optional<std::vector<std::uint32_t>> get_u32_property(xcb_connection_t* c, xcb_window_t window,
                                                           std::string_view name, xcb_atom_t type);
// `Window` with the window's positive _NET_WM_PID; none otherwise.
std::optional<PointerTarget> window_pid_target(xcb_connection_t* c, xcb_window_t window);

}  // namespace quillfen::hook::linux::pointer
