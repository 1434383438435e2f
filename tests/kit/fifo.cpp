/*
 * Creates a named pipe in a temporary directory and turns the bytes written to it into lines.
 * Reads go into a buffer that outlives each call, so a partial line or extra lines wait there for
 * the next one.
 */
#include "kit/fifo.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfen::kit {

Fifo::Fifo() : dir_("quillfen-fifo"), path_(dir_ / "events") {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_);
  // Read and write: a writer's open never waits, and the last writer going
  // away is no end of file for us.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open " + path_);
}

Fifo::~Fifo() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> Fifo::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes before the pipe: if one read brings "a\nb\n", this call returns "a" and the
    // next returns "b" without polling.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // Clamped at 0 because a negative timeout would make poll wait forever; at 0 it still picks up
    // data already there.
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) {
      // An interrupted poll also lands here, so only a spent deadline ends the wait.
      if (left.count() <= 0) return std::nullopt;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace quillfen::kit
