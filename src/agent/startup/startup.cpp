/*
 * Builds the running agent from its configuration and hands the caller a record of everything it
 * must keep. The orchestrator comes first, since its shared handles feed the input workers,
 * pairing, the server and ring haptics. The two input workers are essential, and failing to start
 * either ends the startup with none; a refused pairing watcher or connection thread only reduces
 * what runs or where. The server is filled in completely before its listener is spawned, and the
 * record takes the remaining pieces last.
 */
#include "agent/startup/startup.hpp"

#include <cerrno>
#include <string>
#include <utility>

#include "agent/server/device_frame.hpp"
#include "agent/server/haptics.hpp"
#include "agent/server/server.hpp"
#include "agent/server/state_methods.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "agent_core/watchers/pairing.hpp"
#include "hid/probe_cache.hpp"
#include "hid/transport/native.hpp"
#include "log/log.hpp"

namespace quillfen::agent::startup {

namespace orch = agent_core::orchestrator;
namespace runtime_ns = agent_core::runtime;
namespace pairing = agent_core::pairing;
namespace pairing_watcher = agent_core::watchers::pairing;

// An empty error code means permission: callers of a gate treat a set code as the refusal of the
// thread they named.
std::error_code allow_all(std::string_view) { return {}; }

// Assembles a new executor at each call from these handles, so its ring triggers and hardware
// writes go through the same handles as those of the other holders.
runtime_ns::ActionExecutor AgentHandles::executor() const {
  return runtime_ns::ActionExecutor{.dpi_cycle = dpi_cycle,
                                    .hardware = hardware,
                                    .ring_trigger = ring_triggers,
                                    .queries = runtime_ns::PointerQueries::x11(),
                                    .debounce = runtime_ns::NavigationDebounce::process(),
                                    .inject = {},
                                    .write_timings = {}};
}

namespace {

// The pairing watcher and its event pump; without a watcher the pump finds
// its channel closed and pairing requests find the queue closed.
pairing::PairingHandles start_pairing(const orch::SharedHandles& shared, const agent_core::observable::Observable& observable,
                                      rt::Runtime& runtime, const ThreadGate& gate) {
  auto [commands_tx, commands_rx] = rt::unbounded_mpsc<pairing::PairingCommand>();
  auto [events_tx, events_rx] = rt::unbounded_mpsc<pairing::SessionEvent>();
  if (auto refused = gate(pairing_watcher::kThreadName)) {
    QF_WARN(pairing_watcher::kTarget, "could not start the pairing watcher", {{"error", refused.message()}});
    // Moving these two ends into locals destroys them at the closing brace, so both channels are
    // already closed when the pump is spawned below.
    auto dropped_rx = std::move(commands_rx);
    auto dropped_tx = std::move(events_tx);
  } else {
    device::pairing::SessionHandles session{.transport = shared.light.transport, .timings = {}};
    pairing_watcher::spawn_pairing_watcher(pairing_watcher::session_runner(std::move(session)), std::move(commands_rx),
                                           std::move(events_tx));
  }
  auto [updates_tx, updates_rx] = rt::unbounded_mpsc<pairing::TaggedUpdate>();
  auto state = std::make_shared<pairing::SharedPairingState>();
  // The pump and the returned handles must work on one state, so `state` is shared with the pump
  // here and moved into the handles only afterwards.
  runtime.spawn(pairing::run_event_task(std::move(events_rx), state, observable, std::move(updates_tx)));
  return pairing::PairingHandles{
      .state = std::move(state),
      .commands = std::move(commands_tx),
      .updates = std::make_shared<pairing::UpdateQueue>(std::move(updates_rx)),
      .observable = observable,
      .receiver_access = shared.receiver_access,
      .gate = shared.light.gate,
      .transport = shared.light.transport,
      .inventory_refresh = shared.inventory_refresh,
      .timings = {},
  };
}

}  // namespace

// Asks `gate` by name before starting each of its own threads, in the order buttons, scroll,
// pairing, connections. The body never suspends, so it runs through in one go once awaited.
asio::awaitable<std::optional<StartupRecord>> start(core::config::Config config, rt::Runtime& runtime,
                                                    ThreadGate gate) {
  auto observable = agent_core::observable::Observable::create();
  auto store = hid::probe_cache::default_store();
  // The agent's only transport and per-route write registries: every
  // component gets them through the orchestrator's handles.
  std::shared_ptr<hid::transport::HidTransport> transport = std::make_shared<hid::transport::NativeTransport>();
  auto orchestrator = orch::Orchestrator::create(orch::Orchestrator::Inputs{
      .config = std::move(config),
      .transport = transport,
      .gate = hid::device_io::DeviceIoGate::subscribe(),
      .probe_cache_store = std::move(store),
      .snapshot = observable,
      .channel_cache = {},
      .registries = agent_core::hardware::context::WriteRegistries{},
  });
  // Runs while the orchestrator is still a plain local, before its handles are given out and
  // before it is moved into the shared wrapper.
  orchestrator.first_profile_pass();
  // Held by value, so it stays usable after the orchestrator is moved from on the next line.
  const orch::SharedHandles shared = orchestrator.shared();
  orch::SharedOrchestrator shared_orchestrator(std::move(orchestrator));

  auto [haptics_tx, haptics_rx] = rt::watch<std::optional<agent_core::action_ring::HapticRequest>>();
  auto action_ring = std::make_shared<agent_core::action_ring::ActionRing>(std::move(haptics_tx));
  // Several executors send on copies of `ring_tx`, while the single receiver goes to the caller in
  // the record.
  auto [ring_tx, ring_rx] = rt::unbounded_mpsc<runtime_ns::ActionRingTrigger>();

  // This one is moved into the button worker below; the ring's actions get another, built from
  // `handles`.
  auto executor = runtime_ns::ActionExecutor{.dpi_cycle = shared.dpi_cycle,
                                    .hardware = shared.pointer_context(),
                                    .ring_trigger = ring_tx,
                                    .queries = runtime_ns::PointerQueries::x11(),
                                    .debounce = runtime_ns::NavigationDebounce::process(),
                                    .inject = {},
                                    .write_timings = {}};
  // Called on the spot, so that a refusal by the gate and a failed start arrive as the same kind
  // of error and need one check.
  auto buttons = [&]() -> std::expected<runtime_ns::button::ButtonLifecycleWorker, std::error_code> {
    if (auto refused = gate("quillfen-buttons")) return std::unexpected(refused);
    return runtime_ns::button::ButtonLifecycleWorker::start(
        std::make_shared<runtime_ns::ExecutorEffects>(std::move(executor)));
  }();
  if (!buttons) {
    QF_WARN(kTarget, "could not start button lifecycle worker — agent exiting", {{"error", buttons.error().message()}});
    co_return std::nullopt;
  }
  auto scroll = [&]() -> std::expected<runtime_ns::scroll::ScrollWorker, std::error_code> {
    if (auto refused = gate("quillfen-scroll")) return std::unexpected(refused);
    return runtime_ns::scroll::ScrollWorker::start(shared.scroll_preferences);
  }();
  if (!scroll) {
    // The button worker is already running and the caller will get no record to stop it through,
    // so it is stopped here.
    buttons->shutdown();
    QF_WARN(kTarget, "could not start smooth-scroll worker — agent exiting", {{"error", scroll.error().message()}});
    co_return std::nullopt;
  }
  // The producer is taken while `buttons` still holds the worker, which is moved into the record
  // at the end.
  AgentHandles handles{.buttons = buttons->producer(),
                       .dpi_cycle = shared.dpi_cycle,
                       .hardware = shared.pointer_context(),
                       .ring_triggers = ring_tx};

  auto monitor = std::make_shared<agent_core::event_monitor::EventMonitor>();
  runtime.spawn(agent_core::event_monitor::run(monitor));

  auto pairing_handles = start_pairing(shared, observable, runtime, gate);

  auto haptics_cell = std::make_shared<agent_core::action_ring::HapticCheckSlot>();
  auto [declarations_tx, declarations_rx] = rt::unbounded_mpsc<std::uint8_t>();

  server::AgentServer server{shared_orchestrator, observable, handles.buttons};
  server.pairing = std::make_shared<pairing::PairingRequests>(pairing_handles);
  server.light = shared.light;
  server.ring = action_ring;
  // Uses the executor built from `handles`, as the first one has gone to the button worker.
  server.ring_actions = server::ring_action_executor(handles.executor());
  server.monitor = monitor;
  server.devices = std::make_shared<const server::DeviceHandles>(server::DeviceHandles::from(shared));
  // Connections get one thread of their own: on the shared pool each read
  // would wake the other worker. The tasks of requests that wait stay on the
  // pool. Without that thread the pool serves the connections too.
  std::shared_ptr<rt::Runtime> ipc_runtime;
  // A refusal and a failed start both leave `ipc_runtime` null, which selects the shared pool
  // below; neither stops the agent.
  if (!gate(kIpcThread)) {
    if (auto started = rt::Runtime::start(1, std::string(kIpcThread))) ipc_runtime = std::move(*started);
  }
  if (ipc_runtime) {
    // Must be set before `server` is moved into the listener. It sends waiting requests back to
    // the main pool; on the other branch it stays unset, and they run beside their connection.
    server.request_executor = runtime.make_executor();
    ipc_runtime->spawn(server::listen(std::move(server)));
  } else {
    runtime.spawn(server::listen(std::move(server)));
  }
  // Receiver and cell are passed as copies here, because the record takes the originals below.
  runtime.spawn(server::run_ring_haptics(haptics_rx, haptics_cell, shared.pointer_context()));

  // Taken before the worker is moved from in the initializer below.
  auto scroll_input = scroll->producer();
  // `handles` is copied into two fields, so both start out equal. The locals moved here have
  // already been shared with the server and the spawned tasks, so this has to stay the last step.
  StartupRecord record{
      .handles = handles,
      .own_handles = handles,
      .button_worker = std::move(*buttons),
      .scroll_input = std::move(scroll_input),
      .scroll_worker = std::move(*scroll),
      .action_ring = std::move(action_ring),
      .ring_trigger_rx = std::move(ring_rx),
      .orchestrator = std::move(shared_orchestrator),
      .shared = shared,
      .observable = std::move(observable),
      .event_monitor = std::move(monitor),
      .ring_haptics = std::move(haptics_rx),
      .ring_haptics_cell = std::move(haptics_cell),
      .pairing = std::move(pairing_handles),
      .client_declarations = std::move(declarations_rx),
      .ipc_runtime = std::move(ipc_runtime),
  };
  co_return std::optional<StartupRecord>(std::move(record));
}

}  // namespace quillfen::agent::startup
