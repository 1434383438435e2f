// Takeover of an older agent: when `agent.lock` is held, ask the holder for
// its protocol version; an older holder is asked to stop and its lock taken.
// Only the process that serves our socket as our own user is ever signalled.
#pragma once

#include <chrono>
#include <optional>

#include "core/single_instance.hpp"
#include "ipc/client.hpp"

namespace quillfen::agent::takeover {

struct Timings {
  ipc::client::ClientTimings probe{};
  int lock_attempts = 20;
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(200);
};

// Called on the main thread, before any other thread exists, once the lock
// was found held. The lock when the holder was older and let it go.
std::optional<core::single_instance::SingleInstanceLock> take_over(const Timings& timings = {});

}  // namespace quillfen::agent::takeover
