/*
 * Points a descriptor at a file opened for appending, keeps a duplicate of the old target, and
 * puts that back on destruction.
 */
#include "kit/capture_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>

namespace quillfen::kit {

CaptureFd::CaptureFd(int fd) : dir_("quillfen-capture"), path_(dir_ / "captured"), fd_(fd) {
  // Flush stdio first, or text buffered before the capture would land in the file.
  std::fflush(nullptr);
  saved_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 10);
  int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (saved_ < 0 || file < 0 || ::dup2(file, fd_) < 0) {
    throw std::runtime_error(std::string("cannot capture descriptor: ") + std::strerror(errno));
  }
  ::close(file);
}

CaptureFd::~CaptureFd() {
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
}

std::string CaptureFd::text() const {
  std::fflush(nullptr);
  return read_file(path_);
}

}  // namespace quillfen::kit
