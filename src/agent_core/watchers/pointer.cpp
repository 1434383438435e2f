/*
 * Seeds a watch with the session's starting state, then lets one detached thread compare polled
 * pointer windows with the held value and publish the differences, until the receivers are gone.
 */
#include "agent_core/watchers/pointer.hpp"

#include <string>
#include <thread>
#include <utility>

#include "hook/linux/session.hpp"
#include "log/log.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers::pointer {

using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;

rt::WatchReceiver<PointerWindow> spawn() {
  const bool x11 = hook::linux::session_kind() == hook::linux::SessionKind::X11;
  PointerWindow initial;
  initial.target.kind = x11 ? PointerTarget::Kind::Unknown : PointerTarget::Kind::Unsupported;
  auto [tx, rx] = rt::watch<PointerWindow>(std::move(initial));
  if (!x11) return std::move(rx);  // the sender goes here: closed
  auto thread = rt::spawn_thread(std::string(kThreadName), [tx = std::move(tx)]() mutable { run(std::move(tx)); });
  if (!thread) {
    // The receiver keeps the seeded `Unknown`, not `Unsupported`: the session is X11, only the
    // polling is absent.
    QF_WARN(kTarget, "could not start pointer context watcher — pointer context remains unidentified",
            {{"error", thread.error().message()}});
    return std::move(rx);
  }
  thread->detach();
  return std::move(rx);
}

void run(rt::WatchSender<PointerWindow> sender, const Query& query, std::chrono::milliseconds period) {
  while (!sender.is_closed()) {
    PointerWindow now = query();
    // The query runs before this call, so the callback only compares and moves; returning false
    // leaves the held value as it was.
    sender.send_if_modified([&](PointerWindow& held) {
      if (held == now) return false;
      held = std::move(now);
      return true;
    });
    // Closure is checked once per pass, so the thread can outlive its last receiver by a sleep and
    // a query.
    std::this_thread::sleep_for(period);
  }
}

}  // namespace quillfen::agent_core::watchers::pointer
