#include "hook/linux/stop_pipe.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <ctime>

#include "hook/linux/targets.hpp"
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hook::linux {

std::expected<StopPipe, core::IoError> new_stop_pipe() { return core::open_pipe(); }

void signal_stop_pipe(int write_end) noexcept {
  // A reader that already ended has closed its end: that is no failure, and
  // the write must not raise SIGPIPE in the stopping thread.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const char byte = 1;
  int err = 0;
  for (;;) {
    if (::write(write_end, &byte, 1) == 1) break;
    err = errno;
    if (err == EINTR) continue;
    break;
  }
  if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err == 0 || err == EPIPE) return;
  errno = err;
  try {
    QF_ERROR(kLinuxTarget, fmt::format("failed to signal hook thread pipe ({}): hook thread may not wake",
                                       core::IoError::from_errno(errno).to_string()));
  } catch (...) {
  }
}

}  // namespace quillfen::hook::linux
