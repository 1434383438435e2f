// The "exe:" application key under which per-application tables name an
// executable whose identifier is a path ("C:\Apps\Tool.EXE" -> "exe:tool.exe").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen::core::binding {

// None unless the identifier holds `/` or `\` and the part after the last of
// them is a file name with a non-empty stem and the extension "exe" in any
// ASCII case.
std::optional<std::string> exe_app_key(std::string_view app_id);

}  // namespace quillfen::core::binding
