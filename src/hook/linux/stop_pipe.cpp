#include "hook/linux/stop_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "hook/linux/targets.hpp"
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hook::linux {

std::expected<StopPipe, core::IoError> new_stop_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(core::IoError::from_errno(errno));
  return StopPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void signal_stop_pipe(int write_end) noexcept {
  const char byte = 1;
  for (;;) {
    if (::write(write_end, &byte, 1) == 1) return;
    if (errno == EINTR) continue;
    break;
  }
  try {
    QF_ERROR(kLinuxTarget, fmt::format("failed to signal hook thread pipe ({}): hook thread may not wake",
                                       core::IoError::from_errno(errno).to_string()));
  } catch (...) {
  }
}

}  // namespace quillfen::hook::linux
