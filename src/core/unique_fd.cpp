/*
 * Makes a close-on-exec pipe and gives each end its own closing owner, or returns errno's failure.
 */
#include "core/unique_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace quillfen::core {

std::expected<Pipe, IoError> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::from_errno(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace quillfen::core
