// The host lock: one advisory file lock per hidraw node, serialising a
// receiver's register work between processes and between tasks of one
// process (each acquisition opens the lock file anew).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "hid/transport/lock.hpp"

namespace quillfen::device::host_lock {

inline constexpr std::string_view kTarget = "quillfen_device::host_lock";
inline constexpr std::chrono::milliseconds kRetryInterval{20};
inline constexpr std::chrono::seconds kBudget{8};

// The held lock; dropping it releases the lock.
class HostLockGuard {
 public:
  explicit HostLockGuard(hid::transport::NodeLock lock) noexcept : lock_(std::move(lock)) {}
  HostLockGuard(HostLockGuard&&) noexcept = default;
  HostLockGuard& operator=(HostLockGuard&&) noexcept = default;

 private:
  hid::transport::NodeLock lock_;
};

// Acquired: the guard. Unusable: the lock could not be tried for a reason
// other than another holder; go on without exclusion. Busy: another holder
// kept it for the whole budget; leave the registers alone.
struct Acquired {
  HostLockGuard guard;
};
struct Unusable {};
struct Busy {};
using Outcome = std::variant<Acquired, Unusable, Busy>;

// Whether the caller may go on with its register work.
inline bool may_proceed(const Outcome& o) noexcept { return !std::holds_alternative<Busy>(o); }
// The guard of an acquired outcome, none otherwise.
std::optional<HostLockGuard> take_guard(Outcome&& o) noexcept;

// Tries the node's lock at once and then every 20 ms until `budget` has
// passed. `node` is the node's path as the transport reports it.
asio::awaitable<Outcome> acquire(std::string node, std::chrono::steady_clock::duration budget);
// The same in a given lock directory (tests).
asio::awaitable<Outcome> acquire_in(std::filesystem::path lock_dir, std::string node,
                                    std::chrono::steady_clock::duration budget);

}  // namespace quillfen::device::host_lock
