#include "inject/inject.hpp"

namespace quillfen::inject {

// Tries the desktops' own openers in turn. The target is only ever "$1",
// quoted, and never evaluated.
const std::string_view builtin_open_script = R"SH(
target=$1
have() { command -v "$1" >/dev/null 2>&1; }
if have gio; then exec gio open -- "$target"; fi
if have kde-open5; then exec kde-open5 -- "$target"; fi
if have kde-open; then exec kde-open -- "$target"; fi
if have exo-open; then exec exo-open -- "$target"; fi
if have mimeopen; then exec mimeopen -n -- "$target"; fi
printf 'no opener found for %s\n' "$target" >&2
exit 1
)SH";

}  // namespace quillfen::inject
