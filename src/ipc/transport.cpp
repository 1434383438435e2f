/*
 * Builds the length header of a frame and cuts a received stream back into payloads. Bytes enter
 * through feed in whatever pieces they arrive, and next is called until it gives no payload, since
 * one feed may complete several frames. Both work on buf_ and start_, where the bytes before
 * start_ have already been handed out.
 */
#include "ipc/transport.hpp"

#include <algorithm>

namespace quillfen::ipc::transport {

namespace {
FrameError too_big() { return FrameError{"frame size too big"}; }
}  // namespace

std::expected<std::array<std::uint8_t, 4>, FrameError> frame_header(std::size_t size) {
  if (size > MAX_FRAME_PAYLOAD) return std::unexpected(too_big());
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                     static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::expected<std::optional<std::vector<std::uint8_t>>, FrameError> FrameDecoder::next() {
  if (buffered() < 4) return std::nullopt;
  const auto* h = buf_.data() + start_;
  // Header bytes 00 01 02 03 give 0x00010203, a payload of 66051 bytes.
  const std::size_t size = std::size_t{h[0]} << 24 | std::size_t{h[1]} << 16 | std::size_t{h[2]} << 8 | h[3];
  if (size > MAX_FRAME_PAYLOAD) return std::unexpected(too_big());
  // The check for 4 bytes above keeps this subtraction from wrapping. Nothing is consumed yet, so
  // the next call reads the same header again.
  if (buffered() - 4 < size) return std::nullopt;
  const auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_ + 4);
  std::vector<std::uint8_t> payload(begin, begin + static_cast<std::ptrdiff_t>(size));
  start_ += 4 + size;
  // Drop consumed bytes once they outweigh what is still pending.
  if (start_ > buf_.size() / 2) {
    // With 100 bytes buffered, a start_ of 50 leaves them in place and 51 moves the remaining 49
    // to the front.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  return payload;
}

}  // namespace quillfen::ipc::transport
