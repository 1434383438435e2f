/*
 * Reads whole files into memory, as raw bytes or as text checked to be UTF-8, and reports failures
 * as `IoError`.
 */
#include "async_hid/detail/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace quillfen::async_hid::detail {

std::expected<std::vector<std::uint8_t>, IoError> read_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  for (;;) {
    // Keeps at least 4096 bytes free per read, without asking for the file size: 1000 bytes used
    // of 4096 grows the buffer to 5096.
    if (out.size() - used < 4096) out.resize(used + 4096);
    const auto n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since `close` may change `errno`.
      const int e = errno;
      ::close(fd);
      return std::unexpected(IoError::from_errno(e));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused tail of the last growth.
  out.resize(used);
  return out;
}

std::expected<std::string, IoError> read_whole(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  if (!core::text::is_utf8(text)) {
    return std::unexpected(IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace quillfen::async_hid::detail
