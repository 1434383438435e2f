// Texts of a child's end and of durations, as the agent logs them.
#pragma once

#include <chrono>
#include <string>

namespace quillfen::agent::process {

// "exit status: N" for a normal exit; "signal: N (SIGNAME)" for a death by a
// known signal ("signal: N" for an unknown one), then " (core dumped)" when
// a core was written. `status` is a waitpid status.
std::string wait_status_text(int status);

// A decimal number and the largest of the units s, ms, µs, ns that keeps
// the integer part non-zero, without trailing zeros: "2s", "1.5s", "250ms",
// "0ns".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace quillfen::agent::process
