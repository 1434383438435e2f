// Why a non-waiting channel operation did not go through.
#pragma once

#include <cstdint>

namespace quillfen::rt {

enum class TryRecvError : std::uint8_t {
  Empty,   // nothing there yet; the other side is still alive
  Closed,  // nothing there and nothing will come
};

// Why a blocking receive with a deadline came back without a value.
enum class RecvTimeoutError : std::uint8_t {
  Timeout,  // the deadline passed first; the other side is still alive
  Closed,   // nothing there and nothing will come
};

enum class TrySendError : std::uint8_t {
  Full,    // the bounded queue is at capacity; the receiver is alive
  Closed,  // the receiver is gone
};

}  // namespace quillfen::rt
