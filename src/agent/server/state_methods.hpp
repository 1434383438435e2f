// The pairing, light, Actions Ring and observation methods: each group takes
// the request of one of its methods and gives that method's answer, or none
// when the server has no handle for the group.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "agent/server/server.hpp"
#include "agent_core/runtime/executor.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace quillfen::agent::server {

// start_pairing, pair_device, cancel_pairing, next_pairing, unpair_device.
asio::awaitable<std::optional<ipc::AgentResponse>> pairing_methods(AgentServer server, ipc::AgentRequest request);
// set_light, set_light_manual_power.
asio::awaitable<std::optional<ipc::AgentResponse>> light_methods(AgentServer server, ipc::AgentRequest request);
// next_action_ring, observe_action_ring, action_ring_hover,
// action_ring_activate, action_ring_cancel.
asio::awaitable<std::optional<ipc::AgentResponse>> ring_methods(AgentServer server, ipc::AgentRequest request);
// snapshot, poll_event_monitor, identity, observe, declare_client.
asio::awaitable<std::optional<ipc::AgentResponse>> observation_methods(AgentServer server, ipc::AgentRequest request);

// The ring's published invocation as the wire carries it. Its third field is
// what the orchestrator filled in (the configured language), unchanged.
ipc::ActionRingInvocation wire_invocation(const agent_core::action_ring::ActionRingInvocation& invocation);

// Runs an activated ring slot through the action executor, with no pointer
// target captured, so no window re-check runs.
agent_core::action_ring::ActionExecutor ring_action_executor(agent_core::runtime::ActionExecutor executor);

}  // namespace quillfen::agent::server
