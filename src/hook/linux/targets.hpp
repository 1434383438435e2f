// Log targets of the input hook's modules.
#pragma once

#include <string_view>

namespace quillfen::hook::linux {

// Names under which log lines are filed; signal_stop_pipe uses the first, and the others extend it
// segment by segment, so a filter matching by prefix on the first covers them too.
inline constexpr std::string_view kLinuxTarget = "quillfen_hook::linux";
inline constexpr std::string_view kForegroundTarget = "quillfen_hook::linux::foreground";
inline constexpr std::string_view kStopTarget = "quillfen_hook::linux::foreground::stop";
inline constexpr std::string_view kX11Target = "quillfen_hook::linux::foreground::x11";
inline constexpr std::string_view kGnomeShellTarget = "quillfen_hook::linux::foreground::gnome_shell";
inline constexpr std::string_view kWlrTarget = "quillfen_hook::linux::foreground::wlr_foreign_toplevel";

}  // namespace quillfen::hook::linux
