// The Actions Ring overlay supervisor: keeps one overlay of this agent run
// in the overlay role, restarting it with back-off, and reports what it sees
// to an observer (on_supervisor_event, which asks a superseded or
// unidentified holder to leave).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <system_error>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <variant>
#include <vector>

#include "agent/overlay/role.hpp"

namespace quillfen::agent::overlay {

inline constexpr std::string_view kTarget = "quillfen_agent::overlay";
inline constexpr std::string_view kOverlayName = "quillfen-overlay";

struct SupervisorTimings {
  std::chrono::milliseconds unidentified_grace = std::chrono::seconds(15);
  std::chrono::milliseconds poll_interval = std::chrono::milliseconds(500);
  std::chrono::milliseconds backoff = std::chrono::seconds(2);
  std::chrono::milliseconds reset_backoff = std::chrono::seconds(2);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(60);
  std::chrono::milliseconds stable_after = std::chrono::seconds(30);
  // After a probe error: the first pause, doubled per repeat up to the cap,
  // so a lasting error neither spins nor floods the log.
  std::chrono::milliseconds probe_error_pause = std::chrono::seconds(2);
  std::chrono::milliseconds probe_error_max = std::chrono::seconds(60);
};

namespace event {
struct Role {
  RoleState state;
};
struct HeldByFinishedRun {
  RoleClaim claim;
};
struct NeverIdentified {};
struct Started {
  pid_t pid;
};
struct Exited {
  int status;  // waitpid status
  std::chrono::nanoseconds run_time;
};
struct StartFailed {
  std::string error;
};
struct Waiting {
  std::chrono::nanoseconds delay;
};
}  // namespace event

using SupervisorEvent = std::variant<event::Role, event::HeldByFinishedRun, event::NeverIdentified, event::Started,
                                     event::Exited, event::StartFailed, event::Waiting>;

// The event's display text, which is also its log message.
std::string to_string(const SupervisorEvent& event);

// The overlay executable beside the agent's own, then the first of PATH's
// directories (an empty entry is the current directory) holding a regular
// file of that name. Empty when the own executable is unknown.
std::vector<std::filesystem::path> overlay_candidates();
std::vector<std::filesystem::path> overlay_candidates(const std::optional<std::filesystem::path>& own_exe,
                                                      const char* path_variable);

struct SupervisorSettings {
  std::filesystem::path executable;
  std::filesystem::path lock_path;    // overlay.lock in the configuration directory
  std::filesystem::path claim_path;   // overlay.claim beside it
  SupervisorTimings timings;
  std::uint64_t run_token = 0;
  // Called on the supervisor's thread for every event; the agent passes
  // on_supervisor_event.
  std::function<void(const SupervisorEvent&)> observer;
};

// The body of "quillfen-overlay-supervisor": never returns unless `stop` is
// requested (tests), which also kills and reaps a running overlay.
void supervise(SupervisorSettings settings, std::stop_token stop = {});

// Starts supervise on the detached thread "quillfen-overlay-supervisor";
// the OS error when the thread cannot be created (the caller logs it and the
// overlay stays disabled).
std::expected<void, std::error_code> spawn_supervisor(SupervisorSettings settings);

}  // namespace quillfen::agent::overlay
