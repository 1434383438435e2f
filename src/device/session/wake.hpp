// Whether a running session listens for its device's wake broadcasts, and so
// diverts its controls again by itself when the device comes back: set by
// the session once it has subscribed, read by the watcher that decides
// whether to keep the session while the device is away.
#pragma once

#include <atomic>
#include <memory>

namespace quillfen::device::session {

using WakeRearm = std::shared_ptr<std::atomic<bool>>;

inline WakeRearm make_wake_rearm() { return std::make_shared<std::atomic<bool>>(false); }

// False for a session that has not subscribed (yet), or has lost the
// broadcasts since.
inline bool rearms_on_wake(const WakeRearm& flag) noexcept {
  return flag && flag->load(std::memory_order_acquire);
}

inline void set_wake_rearm(const WakeRearm& flag, bool on) noexcept {
  if (flag) flag->store(on, std::memory_order_release);
}

}  // namespace quillfen::device::session
