/*
 * Prefers the declared session type and falls back to the display variables when it is missing,
 * not UTF-8 or neither known value.
 */
#include "hook/linux/session.hpp"

#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

namespace quillfen::hook::linux {

std::string_view to_string(SessionKind kind) noexcept {
  switch (kind) {
    case SessionKind::X11: return "X11";
    case SessionKind::Wayland: return "Wayland";
    case SessionKind::Unknown: break;
  }
  return "Unknown";
}

SessionKind session_kind() {
  if (const char* type = std::getenv("XDG_SESSION_TYPE"); type && core::text::is_utf8(type)) {
    std::string_view t(type);
    if (t == "x11") return SessionKind::X11;
    if (t == "wayland") return SessionKind::Wayland;
  }
  // Tested before DISPLAY because a Wayland session with XWayland sets both and would otherwise
  // count as X11.
  if (std::getenv("WAYLAND_DISPLAY")) return SessionKind::Wayland;
  if (std::getenv("DISPLAY")) return SessionKind::X11;
  return SessionKind::Unknown;
}

}  // namespace quillfen::hook::linux
