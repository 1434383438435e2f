// Supervision of the gesture, host-switch and keyboard watchers: each runs
// detached on its own thread and single-threaded runtime, and is reached
// only through a one-shot stop request and a one-shot completion. A watcher
// that never started is a handle whose completion already says EndedEarly,
// so every drain sees one outcome per watcher and never hangs on a missing
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "rt/oneshot.hpp"

namespace quillfen::agent_core::watchers {

inline constexpr std::string_view kShutdownTarget = "quillfen_agent_core::watchers::shutdown";

enum class WatcherExit : std::uint8_t { StoppedOnRequest = 0, EndedEarly = 1 };

enum class StopOutcome : std::uint8_t { Acknowledged = 0, EndedBeforeRequest = 1, Unacknowledged = 2 };

using StopSender = rt::OneshotSender<std::monostate>;
using StopReceiver = rt::OneshotReceiver<std::monostate>;
using CompletionSender = rt::OneshotSender<WatcherExit>;
using CompletionReceiver = rt::OneshotReceiver<WatcherExit>;

struct WatcherHandle {
  StopSender stop;
  CompletionReceiver completion;

  // Asks the watcher to stop and waits for its completion; `watcher_name`
  // names it in the log events.
  static asio::awaitable<StopOutcome> stop_gracefully(WatcherHandle handle, std::string_view watcher_name);
};

struct WatcherHandles {
  WatcherHandle gesture;
  WatcherHandle host_switch;
  WatcherHandle keyboard;
};

// The run loop's watcher slot: empty, or the handles of running watchers.
using WatcherSlot = std::optional<WatcherHandles>;

// One watcher: given its stop receiver, runs on the watcher's thread until
// it ends. A dropped stop sender counts as a stop request.
using WatcherMain = std::move_only_function<asio::awaitable<WatcherExit>(StopReceiver stop)>;

// What the three watcher threads run, each holding its own references.
struct WatcherMains {
  WatcherMain gesture;
  WatcherMain host_switch;
  WatcherMain keyboard;
};

inline constexpr std::string_view kGestureThread = "quillfen-gesture-watcher";
inline constexpr std::string_view kHostSwitchThread = "quillfen-host-switch-watcher";
inline constexpr std::string_view kKeyboardThread = "quillfen-keyboard-watcher";

using RuntimeBody = std::move_only_function<void(std::unique_ptr<asio::io_context> runtime)>;
// Starts `body` on a detached thread with its own runtime; the OS error
// (and `body` released unrun) when the runtime or the thread cannot be made.
using RuntimeSpawner = std::function<std::expected<void, std::error_code>(std::string_view name, RuntimeBody body)>;

std::expected<void, std::error_code> spawn_with_runtime(std::string_view name, RuntimeBody body);

// Drives the watcher to its end on `runtime`, shuts the runtime down (ending
// every task left on it), then sends the exit. A watcher that throws sends
// nothing: the completion closes without a value.
void run_watcher_thread(std::unique_ptr<asio::io_context> runtime, WatcherMain watcher, StopReceiver stop,
                        CompletionSender completion, std::string_view thread_name);

// Starts gesture, host-switch and keyboard in that order and stores their
// handles in `slot`, releasing what it held (which stops earlier watchers).
void spawn_watcher_threads(WatcherSlot& slot, WatcherMains mains, const RuntimeSpawner& spawn = spawn_with_runtime);

struct DrainResult {
  StopOutcome gesture;
  StopOutcome host_switch;
  StopOutcome keyboard;
  bool clean() const noexcept {
    return gesture == StopOutcome::Acknowledged && host_switch == StopOutcome::Acknowledged &&
           keyboard == StopOutcome::Acknowledged;
  }
};

// Stops the three watchers at once ("gesture", "host-switch", "keyboard");
// each stop request goes out before any wait, so their stop work overlaps.
asio::awaitable<DrainResult> drain_watchers(WatcherHandles handles);

}  // namespace quillfen::agent_core::watchers
