/*
 * Answers the two light requests by writing to the light and, for manual power, also recording the
 * choice in the orchestrator. The answer is empty when the server has no light or the request is
 * of another kind. A failed write travels inside the answer, so it is never mistaken for an
 * unanswered method.
 */
#include <utility>

#include "agent/server/state_methods.hpp"
#include "agent_core/hardware/light/write.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "log/log.hpp"

namespace quillfen::agent::server {

namespace {

using ipc::AgentRequest;
using ipc::AgentResponse;
using LightResult = std::expected<void, device::DeviceError>;

// The reference stays valid because light_methods awaits this call and keeps the server in its own
// frame. It must have checked server.light first, which is dereferenced here.
asio::awaitable<LightResult> set_light_manual_power(AgentServer& server, core::hid::route::DeviceRoute route,
                                                    bool on) {
  auto written = co_await agent_core::hardware::light::write_light_state(
      *server.light, route, device::write::litra::LitraCommand{device::write::litra::LitraCommand::Power{on}});
  // Returning here keeps the orchestrator from recording a power state the light did not take.
  if (!written) co_return written;
  // Only after the light write: the write lock and the orchestrator's mutex
  // are never held together.
  const bool recorded = co_await agent_core::orchestrator::run_manual_light_power_pass(server.orchestrator, route, on);
  // Still a success for the caller, since the light itself has already changed.
  if (!recorded) {
    QF_WARN(kTarget, "manual light power applied without camera override", {{"route", route.to_string()}});
  }
  co_return LightResult{};
}

}  // namespace

asio::awaitable<std::optional<AgentResponse>> light_methods(AgentServer server, AgentRequest request) {
  std::optional<AgentResponse> answer;
  if (!server.light) co_return answer;
  if (auto* set = std::get_if<AgentRequest::SetLight>(&request.value)) {
    auto written =
        co_await agent_core::hardware::light::write_light_state(*server.light, std::move(set->route), set->command);
    answer = AgentResponse{AgentResponse::SetLight{std::move(written)}};
  } else if (auto* power = std::get_if<AgentRequest::SetLightManualPower>(&request.value)) {
    auto done = co_await set_light_manual_power(server, std::move(power->route), power->on);
    answer = AgentResponse{AgentResponse::SetLightManualPower{std::move(done)}};
  }
  co_return answer;
}

}  // namespace quillfen::agent::server
