// What the gesture and keyboard watchers share about their capture
// sessions: the session identity and its epoch counter. No select here: the
// gesture dispatch headers include this one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent_core/runtime/button.hpp"

namespace quillfen::agent_core::watchers::capture_common {

// One capture session toward the workers and the dispatch tables: the shared
// label and the session's epoch. Always the `Session` form.
using SessionSource = runtime::button::PressSource;

SessionSource make_session_source(std::shared_ptr<const std::string> label, std::uint64_t epoch);
inline std::uint64_t source_epoch(const SessionSource& s) noexcept {
  const auto* session = s.as_session();
  return session ? session->session_epoch : 0;
}
inline std::string_view source_label(const SessionSource& s) noexcept { return s.device_key().value_or(""); }

// Every session start of the gesture and keyboard watchers takes the next
// value; the first is 1.
std::uint64_t next_session_epoch() noexcept;

}  // namespace quillfen::agent_core::watchers::capture_common
