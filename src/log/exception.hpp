// The text of a caught exception, for the log field or panic report of the
// catch-all that caught it.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace quillfen::log {

// What a thrown std::exception says; none for anything else thrown, or for
// no exception at all.
std::optional<std::string> exception_what(const std::exception_ptr& error);

// The same, or "unknown exception".
std::string exception_text(const std::exception_ptr& error);

}  // namespace quillfen::log
