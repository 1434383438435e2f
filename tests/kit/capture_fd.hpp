// Redirects a descriptor (standard error by default) into a temporary file
// for the object's lifetime, for output that bypasses the log facade.
#pragma once

#include <string>
#include <unistd.h>

#include "kit/fs.hpp"

namespace quillfen::kit {

class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDERR_FILENO);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Everything written to the descriptor so far.
  std::string text() const;

 private:
  TempDir dir_;
  std::string path_;
  int fd_;
  int saved_;
};

}  // namespace quillfen::kit
