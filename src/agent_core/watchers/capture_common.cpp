/*
 * Builds the identity of a capture session from its label and epoch, and numbers sessions from one
 * process-wide counter.
 */
#include "agent_core/watchers/capture_common.hpp"

#include <atomic>
#include <utility>

namespace quillfen::agent_core::watchers::capture_common {

namespace {
std::atomic<std::uint64_t> session_epochs{1};
}  // namespace

SessionSource make_session_source(std::shared_ptr<const std::string> label, std::uint64_t epoch) {
  return SessionSource::session(std::move(label), epoch);
}

// Relaxed order is enough: the numbers must be unique, but they publish no other data.
std::uint64_t next_session_epoch() noexcept { return session_epochs.fetch_add(1, std::memory_order_relaxed); }

}  // namespace quillfen::agent_core::watchers::capture_common
