// Start-up: turns the loaded configuration into a running agent core (the
// published state, the orchestrator with its first profile pass, the two
// input workers, the pairing watcher and the runtime tasks) and hands what
// must outlive it to the run loop in one record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "agent_core/action_ring.hpp"
#include "agent_core/event_monitor.hpp"
#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/shared_handles.hpp"
#include "agent_core/orchestrator/shared_orchestrator.hpp"
#include "agent_core/pairing/requests.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "core/config/config.hpp"
#include "rt/mpsc.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::startup {

inline constexpr std::string_view kTarget = "quillfen_agent::startup";
// Named without the worker's "-0", as the thread gate sees it.
inline constexpr std::string_view kIpcThread = "quillfen-ipc";

// Asked before every thread the agent starts, with the thread's name: an
// error refuses the start as the OS would. The agent's gate allows all;
// tests refuse one to reach its failure path.
using ThreadGate = std::function<std::error_code(std::string_view thread)>;
std::error_code allow_all(std::string_view thread);

// The bundle through which captured input becomes actions; copies share
// every handle.
struct AgentHandles {
  agent_core::runtime::button::ButtonLifecycleProducer buttons;
  agent_core::orchestrator::DpiCycleLock dpi_cycle;
  agent_core::hardware::context::HardwareContext hardware;
  rt::UnboundedSender<agent_core::runtime::ActionRingTrigger> ring_triggers;

  // The action executor over these handles.
  agent_core::runtime::ActionExecutor executor() const;
};

struct StartupRecord {
  AgentHandles handles;      // cloned for the watchers and the IPC server
  AgentHandles own_handles;  // the run loop's input paths
  std::optional<agent_core::runtime::button::ButtonLifecycleWorker> button_worker;
  agent_core::runtime::scroll::ScrollProducer scroll_input;
  std::optional<agent_core::runtime::scroll::ScrollWorker> scroll_worker;
  std::shared_ptr<agent_core::action_ring::ActionRing> action_ring;
  rt::MpscReceiver<agent_core::runtime::ActionRingTrigger> ring_trigger_rx;
  agent_core::orchestrator::SharedOrchestrator orchestrator;
  agent_core::orchestrator::SharedHandles shared;
  agent_core::observable::Observable observable;
  std::shared_ptr<agent_core::event_monitor::EventMonitor> event_monitor;
  // The haptics task's end of the ring haptics watch; the ring sends.
  agent_core::action_ring::HapticWatch::Receiver ring_haptics;
  std::shared_ptr<agent_core::action_ring::HapticCheckSlot> ring_haptics_cell;
  // The IPC server's pairing side.
  agent_core::pairing::PairingHandles pairing;
  std::optional<rt::MpscReceiver<std::uint8_t>> client_declarations;
  // The IPC connections' thread; none when it could not start.
  std::shared_ptr<rt::Runtime> ipc_runtime;
};

// Runs on `runtime` and spawns the event monitor and the pairing event pump
// there. The IPC listener gets a thread of its own (`ipc_runtime`), or
// `runtime` when that thread cannot start. None when an input worker cannot
// start (after its WARN; nothing is left running then).
asio::awaitable<std::optional<StartupRecord>> start(core::config::Config config, rt::Runtime& runtime,
                                                    ThreadGate gate = allow_all);

}  // namespace quillfen::agent::startup
