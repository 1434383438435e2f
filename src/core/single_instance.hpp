// The per-user single-instance lock: an exclusive advisory lock on
// "agent.lock" in the configuration directory, held for the agent's life.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/io_error.hpp"
#include "core/unique_fd.hpp"

namespace quillfen::core::single_instance {

// The open lock file; closing it (destruction) releases the lock.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(int fd) noexcept : fd_(fd) {}

  int fd() const noexcept { return fd_.get(); }

 private:
  UniqueFd fd_;
};

struct SingleInstanceError {
  enum class Kind : std::uint8_t { PathUnresolved, OpenFailed, AlreadyHeld, LockFailed };

  Kind kind;
  std::optional<IoError> io;   // OpenFailed, LockFailed
  std::filesystem::path path;  // all but PathUnresolved

  // "could not resolve lock path", "could not open lock file at {}",
  // "another instance already holds the lock at {}", "lock attempt at {} failed".
  std::string to_string() const;
};

// Takes the lock. Directories it creates are 0700 and a new lock file 0600,
// opened without following a symbolic link.
std::expected<SingleInstanceLock, SingleInstanceError> acquire();

}  // namespace quillfen::core::single_instance
