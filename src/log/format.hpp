// The text form of an event, shared by the standard-error and file outputs:
//   2026-12-14T10:11:12.123456Z  INFO quillfen_agent: message name=value
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quillfen::log {

// RFC 3339 in UTC with microseconds, e.g. "2026-12-14T10:11:12.123456Z".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// One log line, ending in '\n'. With `ansi`, the level is coloured and the
// timestamp, target and field names are styled. The message is written as
// emitted; string field values are quoted (with escapes) when they would
// otherwise be ambiguous.
std::string format_line(const Event& event, bool ansi);

// A field value as the line shows it.
std::string format_value(const Value& value);

// "<strerror text> (os error N)", the text of a failed system call.
std::string os_error_text(int err);

// Writes all of `data` to `fd`, retrying on EINTR and short writes. A line
// is handed to the kernel in one write whenever the kernel takes it whole.
bool write_all(int fd, std::string_view data) noexcept;

}  // namespace quillfen::log
