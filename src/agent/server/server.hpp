// The `Agent` service on `agent.sock`: the shared server state every method
// works on, the dispatcher, and the listener with its connections.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "agent_core/action_ring.hpp"
#include "agent_core/event_monitor.hpp"
#include "agent_core/hardware/context.hpp"
#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/shared_orchestrator.hpp"
#include "agent_core/pairing/requests.hpp"
#include "agent_core/runtime/button.hpp"
#include "ipc/envelope.hpp"

namespace quillfen::agent::server {

inline constexpr std::string_view kTarget = "quillfen_agent::server";
// The request/response layer's own events.
inline constexpr std::string_view kRpcTarget = "quillfen_ipc::rpc";

// What a method body knows of its request: the envelope's context and the
// peer as the kernel vouches for it.
struct DeviceHandles;

struct RequestContext {
  ipc::IpcRequestContext ipc;
  pid_t peer_pid = 0;
  uid_t peer_uid = 0;
  // Raised when the server stops the request. The stop's cancellation
  // reaches the task only at a suspension, so a step that must not begin
  // once stopped, after a wait that completed at once, looks here.
  std::shared_ptr<const std::atomic<bool>> stopped;

  bool stop_requested() const { return stopped && stopped->load(); }
};

// How long `observe` waits for a change before it answers anyway.
struct ObserveTimings {
  std::chrono::steady_clock::duration wait = std::chrono::seconds(20);
};

// How long the listener rests after a failed accept, so that a persisting
// error (no descriptors left) does not spin it.
struct ListenerTimings {
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(100);
};

// Shared handles only; clones share everything and carry no connection or
// request state.
struct AgentServer {
  // The handles every server has; the others are set by whoever has them.
  AgentServer(agent_core::orchestrator::SharedOrchestrator o, agent_core::observable::Observable s,
              std::optional<agent_core::runtime::button::ButtonLifecycleProducer> p = std::nullopt)
      : orchestrator(std::move(o)), snapshot(std::move(s)), presses(std::move(p)) {}

  agent_core::orchestrator::SharedOrchestrator orchestrator;
  agent_core::observable::Observable snapshot;
  // Presses that began under old bindings are abandoned after a reload.
  std::optional<agent_core::runtime::button::ButtonLifecycleProducer> presses;
  // The pairing, light, ring and monitor methods' handles. A server built
  // without one leaves its methods unanswered.
  std::shared_ptr<agent_core::pairing::PairingRequests> pairing;
  std::optional<agent_core::hardware::context::LightContext> light;
  std::shared_ptr<agent_core::action_ring::ActionRing> ring;
  // Runs an activated ring slot's action (`ring_action_executor`).
  agent_core::action_ring::ActionExecutor ring_actions;
  std::shared_ptr<agent_core::event_monitor::EventMonitor> monitor;
  ObserveTimings observe;
  ListenerTimings listener;
  // The device methods' handles; none answers them `AgentUnavailable`.
  std::shared_ptr<const DeviceHandles> devices{};
  // Where the tasks of requests that wait run; none: beside their
  // connection. The agent keeps its connections on a thread of their own,
  // so a snapshot read is answered without a hop between threads.
  std::optional<asio::any_io_executor> request_executor;

  AgentServer clone() const { return *this; }
};

// The body of the request's method and its response, of the same method
// number. None for a method whose body this agent does not have yet.
asio::awaitable<std::optional<ipc::AgentResponse>> dispatch(AgentServer server, RequestContext context,
                                                            ipc::AgentRequest request);

// The answer of a method that only reads the published snapshot
// (`protocol_version`, `status`, `inventory`): such a method never waits, so
// the connection answers it in place. None for every other method.
std::optional<ipc::AgentResponse> answer_from_snapshot(const AgentServer& server, const ipc::AgentRequest& request);

// Binds `agent.sock` and serves it for the life of the process; returns only
// when binding fails (IPC then stays disabled). The socket file is removed
// when the listener is destroyed.
asio::awaitable<void> listen(AgentServer server);

// The same, on a given path (tests, and `listen` itself).
asio::awaitable<void> listen_at(AgentServer server, std::optional<std::filesystem::path> path);

// Serves one accepted connection until it ends.
asio::awaitable<void> serve_connection(asio::local::stream_protocol::socket stream, AgentServer server,
                                       pid_t peer_pid, uid_t peer_uid);

}  // namespace quillfen::agent::server
