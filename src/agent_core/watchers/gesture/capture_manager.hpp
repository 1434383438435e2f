// The gesture watcher: keeps one capture session running for every device
// of the capture plan while device I/O is open and no pairing or host
// transition holds the receivers, hands every message of its sessions to
// the dispatch, retries what ended sessions still owe their devices, and
// waits (within a budget) for those restorations before it acknowledges a
// stop.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "agent_core/hardware/context.hpp"
#include "agent_core/observable.hpp"
#include "agent_core/watchers/capture_select.hpp"
#include "agent_core/watchers/gesture/capture_task.hpp"
#include "agent_core/watchers/gesture/dispatch.hpp"
#include "agent_core/watchers/retry.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/session/capture.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::gesture {

struct CaptureManagerTimings {
  // A restoration that failed is tried again this long after; so is a start
  // refused receiver access.
  std::chrono::milliseconds retry{watchers::retry::kRetryDelay};
  // How long a stop waits for owed restorations before it gives them up.
  std::chrono::milliseconds stop_restore_budget{watchers::retry::kStopRestoreBudget};
  device::session::CaptureTimings capture;
};

struct GestureWatcherInputs {
  std::shared_ptr<DispatchOutputs> outputs;
  DispatchTimings dispatch;
  PlanWatch plan;
  hardware::context::HardwareContext hardware;
  HoldCountersWatch holds;
  CaptureManagerTimings timings;
  // The published inventory: which devices are offline. None: none is known
  // to be.
  std::optional<observable::Observable> inventory;
};

asio::awaitable<WatcherExit> run_gesture_watcher(GestureWatcherInputs in, StopReceiver stop);

// The gesture watcher's body for `spawn_watcher_threads`.
WatcherMain gesture_watcher_main(GestureWatcherInputs in);

}  // namespace quillfen::agent_core::watchers::gesture
