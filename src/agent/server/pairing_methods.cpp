/*
 * Forwards pairing requests to the server's shared pairing object and wraps each result in the
 * response of the same name. Starting, unpairing and fetching the next event suspend until that
 * object finishes; pairing a device and cancelling are answered without suspending.
 */
#include <utility>

#include "agent/server/state_methods.hpp"

namespace quillfen::agent::server {

using ipc::AgentRequest;
using ipc::AgentResponse;

asio::awaitable<std::optional<AgentResponse>> pairing_methods(AgentServer server, AgentRequest request) {
  std::shared_ptr<agent_core::pairing::PairingRequests> pairing = server.pairing;
  std::optional<AgentResponse> answer;
  // Without a pairing object every request gets none, whatever its variant.
  if (!pairing) co_return answer;
  auto& value = request.value;
  if (auto* start = std::get_if<AgentRequest::StartPairing>(&value)) {
    // The receiver can be moved out because this coroutine owns its copy of the request, hence the
    // non-const pointer in this branch.
    auto started = co_await pairing->start_pairing(std::move(start->receiver));
    answer = AgentResponse{AgentResponse::StartPairing{std::move(started)}};
  } else if (const auto* pair = std::get_if<AgentRequest::PairDevice>(&value)) {
    answer = AgentResponse{AgentResponse::PairDevice{pairing->pair_device(pair->address)}};
  } else if (std::holds_alternative<AgentRequest::CancelPairing>(value)) {
    answer = AgentResponse{AgentResponse::CancelPairing{pairing->cancel_pairing()}};
  } else if (std::holds_alternative<AgentRequest::NextPairing>(value)) {
    auto event = co_await pairing->next_pairing();
    answer = AgentResponse{AgentResponse::NextPairing{std::move(event)}};
  } else if (auto* unpair = std::get_if<AgentRequest::UnpairDevice>(&value)) {
    auto done = co_await pairing->unpair_device(std::move(unpair->route));
    answer = AgentResponse{AgentResponse::UnpairDevice{std::move(done)}};
  }
  co_return answer;
}

}  // namespace quillfen::agent::server
