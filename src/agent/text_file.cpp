/*
 * Reads a file to its end in chunks of 8192 bytes, then checks the collected text as UTF-8.
 */
#include "agent/text_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "core/text.hpp"

namespace quillfen::agent::text_file {

std::expected<std::string, core::IoError> read_utf8(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::IoError::from_errno(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(core::IoError::from_errno(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, as a multi-byte character may straddle two chunks.
  if (!core::text::is_utf8(text)) {
    return std::unexpected(core::IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace quillfen::agent::text_file
