// A pipe that wakes a thread blocked polling a descriptor: the hook threads
// and the foreground observer's worker poll its read end.
#pragma once

#include <expected>
#include <utility>

#include "core/io_error.hpp"
#include "core/unique_fd.hpp"

namespace quillfen::hook::linux {

using StopPipe = core::Pipe;

// Both ends close-on-exec and blocking.
std::expected<StopPipe, core::IoError> new_stop_pipe();

// One byte into the write end; never fails to the caller (a failure is
// logged, and the woken side also watches its stop flag).
void signal_stop_pipe(int write_end) noexcept;

}  // namespace quillfen::hook::linux
