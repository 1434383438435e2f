// The Linux executor: turns one action's injection request into output on
// the action device, a D-Bus call or a launched process.
#pragma once

#include <array>
#include <string_view>

#include "core/binding/action.hpp"

namespace quillfen::inject::linux {

// The chord texts of the sixteen named shortcuts, Copy to ReloadPage.
inline constexpr std::array<std::string_view, 16> named_shortcuts{
    "Ctrl+C", "Ctrl+V", "Ctrl+X", "Ctrl+Z",   "Ctrl+Shift+Z", "Ctrl+A",         "Ctrl+F", "Ctrl+S",
    "Alt+Left", "Alt+Right", "Ctrl+T", "Ctrl+W", "Ctrl+Shift+T", "Ctrl+Tab", "Ctrl+Shift+Tab", "Ctrl+R",
};

void execute(const core::binding::Action& action);

}  // namespace quillfen::inject::linux
