// The kind of graphical session, read from the environment on every call.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillfen::hook::linux {

enum class SessionKind : std::uint8_t { X11, Wayland, Unknown };

// "X11", "Wayland", "Unknown".
std::string_view to_string(SessionKind kind) noexcept;

SessionKind session_kind();

}  // namespace quillfen::hook::linux
