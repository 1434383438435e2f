// The bytes a client sends the IPC server: split into frames the way a
// connection reassembles them, each frame decoded as an envelope. Any input
// either decodes or is refused; a decoded envelope encodes and decodes back
// to itself, and the split into reads never changes what is decoded.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"

namespace ipc = quillfen::ipc;

namespace {

struct Outcome {
  std::vector<ipc::IpcEnvelope> envelopes;
  bool failed = false;  // the connection would end here
  bool operator==(const Outcome&) const = default;
};

// Frames are taken after every read, as the connection does; the first
// failure ends the stream.
Outcome serve(std::span<const std::uint8_t> bytes, std::size_t read_size) {
  Outcome out;
  ipc::transport::FrameDecoder decoder;
  for (std::size_t at = 0; at < bytes.size() && !out.failed;) {
    const std::size_t n = std::min(read_size, bytes.size() - at);
    decoder.feed(bytes.subspan(at, n));
    at += n;
    for (;;) {
      auto frame = decoder.next();
      if (!frame) {
        out.failed = true;
        break;
      }
      if (!*frame) break;
      auto envelope = ipc::decode_envelope(**frame);
      if (!envelope) {
        out.failed = true;
        break;
      }
      const auto again = ipc::decode_envelope(ipc::encode(*envelope));
      if (!again || *again != *envelope) std::abort();
      out.envelopes.push_back(std::move(*envelope));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const Outcome whole = serve(bytes, bytes.size() + 1);
  // Short reads of a size the input picks.
  const std::size_t read_size = size == 0 ? 1 : 1 + data[size - 1] % 13;
  if (serve(bytes, read_size) != whole) std::abort();
  return 0;
}
