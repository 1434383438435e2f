// How long a test waits for an event of another process (a log line, a
// FIFO line, a file). Generous: a sanitized agent starting beside a busy
// build takes tens of seconds, and a passing wait ends at the event anyway.
#pragma once

#include <chrono>

namespace quillfen::kit {

inline constexpr std::chrono::milliseconds kProcessWait = std::chrono::minutes(2);

}  // namespace quillfen::kit
