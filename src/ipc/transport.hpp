// The frame of the IPC socket: a 4-byte big-endian payload length, then at
// most 8 MiB of payload. Oversize frames are refused from the header alone,
// and a frame's bytes are buffered only as they arrive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfen::ipc::transport {

inline constexpr std::size_t MAX_FRAME_PAYLOAD = 8 * 1024 * 1024;
inline constexpr std::size_t BUFFER_SIZE = 8 * 1024;

struct FrameError {
  std::string message;  // "frame size too big"
  bool operator==(const FrameError&) const = default;
};

// The header of a payload of `size` bytes.
std::expected<std::array<std::uint8_t, 4>, FrameError> frame_header(std::size_t size);

// Splits a received byte stream into frame payloads.
class FrameDecoder {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next whole payload, none while it is incomplete, or the error of an
  // oversize header (the decoder is then unusable).
  std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> next();
  // Bytes received and not yet handed out.
  std::size_t buffered() const noexcept { return buf_.size() - start_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;
};

}  // namespace quillfen::ipc::transport
