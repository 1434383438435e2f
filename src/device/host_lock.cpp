/*
 * Takes a node's advisory lock by polling. Both public entry points feed one loop, which tries the
 * lock, sleeps and tries again until it is held, cannot be used, or the budget is spent. The
 * outcome owns the lock when there is one, so it must be kept for as long as the exclusion is
 * needed.
 */
#include "device/host_lock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::device::host_lock {

namespace {

// Whole seconds read as "8s", anything else as milliseconds: 1.5 s gives "1500ms".
std::string budget_text(std::chrono::steady_clock::duration budget) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(budget).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

asio::awaitable<Outcome> acquire_with(std::optional<std::filesystem::path> dir, std::string node,
                                      std::chrono::steady_clock::duration budget) {
  namespace tr = hid::transport;
  const std::string name = tr::node_lock_key(node);
  const auto deadline = std::chrono::steady_clock::now() + budget;
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer timer(exec);
  for (;;) {
    auto attempt = dir ? tr::try_lock_file_in(*dir, name) : tr::try_lock_file(name);
    if (auto* held = std::get_if<tr::NodeLock>(&attempt)) co_return Acquired{HostLockGuard(std::move(*held))};
    if (auto* failure = std::get_if<tr::LockFailure>(&attempt)) {
      QF_DEBUG(kTarget, "host lock unusable", {{"name", name}, {"error", failure->error.to_string()}});
      co_return Unusable{};
    }
    // Checked after the attempt, so even a zero budget tries once. With a budget of 50 ms the
    // tries fall at about 0, 20, 40 and 60 ms, and the last one reports Busy.
    if (std::chrono::steady_clock::now() >= deadline) {
      QF_DEBUG(kTarget, "host lock still held past the budget", {{"name", name}, {"budget", budget_text(budget)}});
      QF_DEBUG(kTarget, "another Quillfen process still holds this receiver's register phase", {{"node", node}});
      co_return Busy{};
    }
    timer.expires_after(kRetryInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

// The guard is moved out, so the outcome passed in no longer holds the lock.
std::optional<HostLockGuard> take_guard(Outcome&& o) noexcept {
  if (auto* a = std::get_if<Acquired>(&o)) return std::move(a->guard);
  return std::nullopt;
}

// Not a coroutine itself: the arguments move straight into the frame of acquire_with, so nothing
// refers to this call's parameters later.
asio::awaitable<Outcome> acquire(std::string node, std::chrono::steady_clock::duration budget) {
  return acquire_with(std::nullopt, std::move(node), budget);
}

asio::awaitable<Outcome> acquire_in(std::filesystem::path lock_dir, std::string node,
                                    std::chrono::steady_clock::duration budget) {
  return acquire_with(std::move(lock_dir), std::move(node), budget);
}

}  // namespace quillfen::device::host_lock
