/*
 * Finds the configuration directory, opens "agent.lock" in it and tries for an exclusive flock
 * without waiting, so a second agent learns at once that another one runs. A failure comes back as
 * a SingleInstanceError whose kind names the step that stopped. The caller must keep the returned
 * lock object for as long as the exclusion is to hold, since the descriptor inside it carries the
 * lock.
 */
#include "core/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::core::single_instance {

namespace fs = std::filesystem;
using Kind = SingleInstanceError::Kind;

std::string SingleInstanceError::to_string() const {
  const std::string shown = text::lossy_utf8(path.native());
  switch (kind) {
    case Kind::PathUnresolved: return "could not resolve lock path";
    case Kind::OpenFailed: return fmt::format("could not open lock file at {}", shown);
    case Kind::AlreadyHeld: return fmt::format("another instance already holds the lock at {}", shown);
    case Kind::LockFailed: return fmt::format("lock attempt at {} failed", shown);
  }
  return "single-instance lock error";
}

namespace {

std::expected<SingleInstanceLock, SingleInstanceError> acquire_in(const fs::path& config_dir) {
  fs::path path = config_dir / "agent.lock";
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (auto made = paths::create_private_dirs(parent); !made) {
      return std::unexpected(SingleInstanceError{Kind::OpenFailed, made.error(), std::move(path)});
    }
  }
  // A flock belongs to the open file description, which a child would share. O_CLOEXEC stops a
  // program started by the agent from keeping the lock after the agent has gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(SingleInstanceError{Kind::OpenFailed, IoError::from_errno(errno), std::move(path)});
  }
  // The descriptor gets its owner before the lock attempt, so the error returns below close it.
  SingleInstanceLock lock(fd);
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is copied first, because later calls may overwrite it.
    const int err = errno;
    if (err == EWOULDBLOCK) {
      return std::unexpected(SingleInstanceError{Kind::AlreadyHeld, std::nullopt, std::move(path)});
    }
    return std::unexpected(SingleInstanceError{Kind::LockFailed, IoError::from_errno(err), std::move(path)});
  }
  QF_DEBUG("quillfen_core::single_instance", "single-instance lock acquired",
           {{"path", text::lossy_utf8(path.native())}});
  return lock;
}

}  // namespace

std::expected<SingleInstanceLock, SingleInstanceError> acquire() {
  auto dir = paths::config_dir(paths::ensure_profile_flag());
  if (!dir) return std::unexpected(SingleInstanceError{Kind::PathUnresolved, std::nullopt, {}});
  return acquire_in(*dir);
}


}  // namespace quillfen::core::single_instance
