// The keyboard watcher: keeps the one key-capture session that the key table
// asks for on the configured keyboard, turns its keys into presses, releases
// and taps of the button lifecycle worker, re-arms it after an unexpected
// end, retries what a session left to restore, and winds all of it down
// before it acknowledges a stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/watchers/retry.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/session/capture.hpp"
#include "hid/device_io.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::keyboard {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::keyboard";

struct KeyboardWatcherTimings {
  // Re-arm after an unexpected end, and the retry of an owed restoration.
  std::chrono::steady_clock::duration retry = watchers::retry::kRetryDelay;
  // How long a stop waits for the session's end and owed restorations; past
  // it the watcher gives them up and ends early, so a drain never hangs on a
  // keyboard that is gone.
  std::chrono::steady_clock::duration stop_restore_budget = watchers::retry::kStopRestoreBudget;
  device::session::CaptureTimings session{};
};

// What the watcher owns for its life.
struct KeyboardInputs {
  runtime::button::ButtonLifecycleProducer buttons;
  rt::WatchReceiver<orchestrator::KeyTableValue> keys;
  device::receiver_access::ReceiverAccess access;
  device::inventory::channel_cache::ChannelCache cache;
  hid::device_io::DeviceIoGate gate;
  KeyboardWatcherTimings timings{};
  // The published inventory: whether the keyboard is listed offline once
  // the key table no longer names it (offline, its settings key may be
  // another). None: only the key table says so.
  std::optional<observable::Observable> inventory{};
};

// Runs until a stop request (StoppedOnRequest) or a closed input watch, or a
// stop that had to give up an owed restoration (EndedEarly).
asio::awaitable<WatcherExit> run_keyboard_watcher(KeyboardInputs inputs, StopReceiver stop);

// The watcher as its supervised thread runs it.
WatcherMain keyboard_main(KeyboardInputs inputs);

// How logs name a key: the button's variant name, `Control(0x0052)` for a
// raw control.
std::string button_debug(const core::binding::BindingButton& button);

}  // namespace quillfen::agent_core::watchers::keyboard
