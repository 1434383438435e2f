// A named pipe that a child process (a fake executable, a shell command)
// writes lines to, so a test can wait for what it did instead of sleeping.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "kit/fs.hpp"

#include "kit/waits.hpp"

namespace quillfen::kit {

class Fifo {
 public:
  Fifo();
  ~Fifo();
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  // Where writers open it; they never block, since we hold it open.
  const std::string& path() const noexcept { return path_; }

  // The next line written (without its '\n'), or none after `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kProcessWait);

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace quillfen::kit
