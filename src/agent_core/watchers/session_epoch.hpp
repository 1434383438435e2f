// The epoch of a capture session: one process-wide counter for the gesture
// and keyboard sessions, so a stale input can never carry a current epoch.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillfen::agent_core::watchers {

inline std::uint64_t next_session_epoch() noexcept {
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillfen::agent_core::watchers
