// The run loop's watcher slot and the two ways the supervised watchers are
// stopped together: a self-replacement's drain (no deadline) and the
// shutdown's (bounded, then the process exits).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "agent/startup/startup.hpp"
#include "agent_core/pairing/requests.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "hook/linux/hook.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent::lifecycle::transition {

inline constexpr std::string_view kTarget = "quillfen_agent::lifecycle::transition";

struct Idle {};
struct Running {
  agent_core::watchers::WatcherHandles handles;
};
// The drain runs as a task of its own, so no wait of the run loop can
// abandon it halfway; its clean flag arrives on `drain`.
struct Draining {
  rt::OneshotReceiver<bool> drain;
  std::filesystem::path path;
  rt::OneshotSender<std::monostate> reply;
};
using Transition = std::variant<Idle, Running, Draining>;

struct ShutdownTimings {
  std::chrono::milliseconds deadline{3000};
};

// True when all three watchers acknowledged their stop.
asio::awaitable<bool> stop_watchers(agent_core::watchers::WatcherHandles handles);

// A replacement's drain, started on `executor`: `stop_watchers`, then, when
// the stop was clean, the open pairing session ended as the shutdown ends
// it. The flag arrives on the result once the receiver is closed again.
rt::OneshotReceiver<bool> spawn_drain(const asio::any_io_executor& executor,
                                      agent_core::watchers::WatcherHandles handles,
                                      agent_core::pairing::PairingHandles pairing);

// Stops the watchers (or waits for the drain in progress) for at most the
// deadline, then releases the hook and the workers and exits with status 0.
asio::awaitable<void> shutdown_with_deadline(Transition& slot, std::optional<hook::linux::HookHandle>& hook,
                                             startup::StartupRecord& record, const char* reason,
                                             ShutdownTimings timings);

}  // namespace quillfen::agent::lifecycle::transition
