// Whole reads and writes on a stream descriptor, and the agent socket's frames
// (a 4-byte big-endian length, then the payload), for test peers that speak
// the wire by hand. Header-only: the fake agent program links no test kit.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillfen::kit {

// Exactly `n` bytes; false at the end of the stream, on an error, or when
// `idle` passes with nothing to read (no limit without one).
inline bool read_exact(int fd, std::uint8_t* out, std::size_t n,
                       std::optional<std::chrono::milliseconds> idle = std::nullopt) {
  while (n > 0) {
    if (idle) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(idle->count())) <= 0) return false;
    }
    const auto got = ::read(fd, out, n);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Stops at the first failed write: the peer has gone, and the test sees that on its side.
inline void write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// One frame's payload, or none when the stream ends or fails first.
inline std::optional<std::vector<std::uint8_t>> read_frame(
    int fd, std::optional<std::chrono::milliseconds> idle = std::nullopt) {
  std::array<std::uint8_t, 4> h{};
  if (!read_exact(fd, h.data(), h.size(), idle)) return std::nullopt;
  std::vector<std::uint8_t> payload(std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3]);
  if (!read_exact(fd, payload.data(), payload.size(), idle)) return std::nullopt;
  return payload;
}

}  // namespace quillfen::kit
