/*
 * Translates between the action ring kept in the agent and the messages clients exchange about it.
 * Requests are passed to the shared ring object, and its state or refusal is turned into a wire
 * response. An activation also hands the ring the server's stored callback, which is built here
 * from the runtime's executor.
 */
#include <utility>

#include "agent/server/state_methods.hpp"

namespace quillfen::agent::server {

namespace {

using agent_core::action_ring::RingState;
using ipc::AgentRequest;
using ipc::AgentResponse;

// No open invocation becomes an empty optional, so an observer still gets the new revision when a
// ring has gone.
std::optional<ipc::ActionRingInvocation> wire_ring(const RingState& state) {
  if (!state.invocation) return std::nullopt;
  return wire_invocation(*state.invocation);
}

}  // namespace

ipc::ActionRingInvocation wire_invocation(const agent_core::action_ring::ActionRingInvocation& invocation) {
  ipc::ActionRingInvocation wire;
  wire.id = invocation.invocation_id;
  for (const auto& [position, slot] : invocation.entries) {
    // Entries keep their position as the key, so the position a client sends with hover or
    // activate can be one it read here.
    wire.entries.emplace(position, ipc::ActionRingEntry{slot.label, slot.custom_label, slot.icon});
  }
  wire.app_id = invocation.language;
  return wire;
}

// The returned callback owns the executor and passes the same one on at each call; the pointer
// target it is given is ignored.
agent_core::action_ring::ActionExecutor ring_action_executor(agent_core::runtime::ActionExecutor executor) {
  return [executor = std::move(executor)](const core::binding::Action& action,
                                          const std::optional<std::string>& device_key,
                                          agent_core::action_ring::PointerTarget) {
    std::optional<std::string_view> key;
    // The view borrows the caller's string, so it is valid only while this call runs.
    if (device_key) key = *device_key;
    agent_core::runtime::execute_action(executor, action, key, agent_core::runtime::CapturedTarget::unchecked());
  };
}

asio::awaitable<std::optional<AgentResponse>> ring_methods(AgentServer server, AgentRequest request) {
  std::optional<AgentResponse> answer;
  auto& value = request.value;
  // Clients learn of rings by observing; this one never has any.
  if (std::holds_alternative<AgentRequest::NextActionRing>(value)) {
    // Answered before the ring is looked up, so a server without a ring gives this reply too
    // instead of none.
    answer = AgentResponse{AgentResponse::NextActionRing{std::nullopt}};
    co_return answer;
  }
  std::shared_ptr<agent_core::action_ring::ActionRing> ring = server.ring;
  if (!ring) co_return answer;
  if (const auto* observe = std::get_if<AgentRequest::ObserveActionRing>(&value)) {
    RingState state = co_await ring->observe_action_ring(observe->since);
    answer = AgentResponse{AgentResponse::ObserveActionRing{state.revision, wire_ring(state)}};
  } else if (const auto* hover = std::get_if<AgentRequest::ActionRingHover>(&value)) {
    std::expected<void, ipc::RingRejection> result;
    // The ring returns a reason only when it refuses; `result` starts out as success and is
    // overwritten just in that case.
    if (auto refused = ring->action_ring_hover(hover->session, hover->position)) result = std::unexpected(*refused);
    answer = AgentResponse{AgentResponse::ActionRingHover{result}};
  } else if (const auto* activate = std::get_if<AgentRequest::ActionRingActivate>(&value)) {
    std::expected<void, ipc::RingRejection> result;
    if (auto refused = ring->action_ring_activate(activate->session, activate->position, server.ring_actions)) {
      result = std::unexpected(*refused);
    }
    answer = AgentResponse{AgentResponse::ActionRingActivate{result}};
  } else if (const auto* cancel = std::get_if<AgentRequest::ActionRingCancel>(&value)) {
    // Cancelling reports nothing back, so the reply is the same whatever session was named.
    ring->action_ring_cancel(cancel->session);
    answer = AgentResponse{AgentResponse::ActionRingCancel{}};
  }
  co_return answer;
}

}  // namespace quillfen::agent::server
