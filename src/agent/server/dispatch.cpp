/*
 * Routes a decoded request to the code that answers it. Requests that need only the published
 * snapshot or a constant are answered without suspending by answer_from_snapshot, which dispatch
 * also uses, so both ways in give the same reply. Reloads run here, and the other listed methods
 * go to the coroutine of their group. An empty optional means there is no answer for the method. A
 * reload hands the parsed config to the orchestrator first and touches presses, autostart and
 * language only once that pass reports that it was applied.
 */
#include <system_error>
#include <utility>

#include <asio/error.hpp>

#include "agent/autostart/linux.hpp"
#include "agent/server/device_methods.hpp"
#include "agent/server/server.hpp"
#include "agent/server/state_methods.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "core/config/config.hpp"
#include "core/locale.hpp"
#include "log/log.hpp"

namespace quillfen::agent::server {

namespace {

using ipc::AgentRequest;
using ipc::AgentResponse;

// Ends in one of two ways besides success: a parse failure is an ordinary answer carrying the
// error text, while a stop is thrown, so that run_request sees the stop flag and sends nothing.
asio::awaitable<AgentResponse> reload_config(AgentServer server, RequestContext context) {
  // Read before any lock, so a slow holder never delays the file read.
  auto loaded = core::config::load();
  if (!loaded) {
    std::string text(loaded.error().to_string());
    QF_WARN(kTarget, "reload_config: parse failed; keeping current config", {{"error", text}});
    co_return AgentResponse{AgentResponse::ReloadConfig{std::unexpected(std::move(text))}};
  }
  // Both values are taken out before the config is moved into the pass; reading them from `loaded`
  // afterwards would read a moved-from object.
  const bool launch_at_login = loaded->app_settings.launch_at_login;
  const auto language = loaded->app_settings.language;
  // No wait once the lock is held: the reload runs to its end, unless the
  // request was stopped by then.
  const bool applied =
      co_await agent_core::orchestrator::run_reload_pass(server.orchestrator, std::move(*loaded), context.stopped);
  // The throw skips the steps below, so a reload that was not applied leaves presses, autostart
  // and the UI language as they were.
  if (!applied) throw std::system_error(asio::error::operation_aborted);
  // `presses` may be unset. The call comes after the pass, when the new config is already in
  // force.
  if (server.presses) server.presses->invalidate_presses();
  autostart::linux::reconcile(launch_at_login);
  core::locale::detect_ui_language(language);
  co_return AgentResponse{AgentResponse::ReloadConfig{{}}};
}

AgentResponse status(const AgentServer& server) {
  // Copied under the channel's read lock, then released at once.
  const ipc::AgentSnapshot snapshot = server.snapshot.snapshot();
  return AgentResponse{AgentResponse::Status{snapshot.status}};
}

AgentResponse inventory(const AgentServer& server) {
  // Not const, unlike the copy in status: the receivers are moved out of this local copy, and the
  // shared snapshot keeps its own.
  ipc::AgentSnapshot snapshot = server.snapshot.snapshot();
  return AgentResponse{AgentResponse::Inventory{std::move(snapshot.receivers)}};
}

}  // namespace

// Never suspends, so the connection can call it straight from its read loop, with no task, timer
// or in-flight entry. None means "not answered here" and sends the caller on to dispatch; it is
// not a failure.
std::optional<AgentResponse> answer_from_snapshot(const AgentServer& server, const AgentRequest& request) {
  switch (request.method()) {
    case AgentRequest::method_of<AgentRequest::ProtocolVersion>():
      return AgentResponse{AgentResponse::ProtocolVersion{ipc::PROTOCOL_VERSION}};
    case AgentRequest::method_of<AgentRequest::Status>():
      return status(server);
    case AgentRequest::method_of<AgentRequest::Inventory>():
      return inventory(server);
    default:
      return std::nullopt;
  }
}

// Takes its arguments by value, because the coroutine frame must own them across suspensions. The
// method is read before the request is moved, and a single branch gets the moved request.
asio::awaitable<std::optional<AgentResponse>> dispatch(AgentServer server, RequestContext context,
                                                       AgentRequest request) {
  switch (request.method()) {
    case AgentRequest::method_of<AgentRequest::ProtocolVersion>():
    case AgentRequest::method_of<AgentRequest::Status>():
    case AgentRequest::method_of<AgentRequest::Inventory>(): {
      // Named values: g++ 12 mishandles temporaries inside co_return.
      std::optional<AgentResponse> answer = answer_from_snapshot(server, request);
      co_return answer;
    }
    case AgentRequest::method_of<AgentRequest::ReloadConfig>():
      co_return co_await reload_config(std::move(server), context);
    case AgentRequest::method_of<AgentRequest::StartPairing>():
    case AgentRequest::method_of<AgentRequest::PairDevice>():
    case AgentRequest::method_of<AgentRequest::CancelPairing>():
    case AgentRequest::method_of<AgentRequest::NextPairing>():
    case AgentRequest::method_of<AgentRequest::UnpairDevice>():
      co_return co_await pairing_methods(std::move(server), std::move(request));
    case AgentRequest::method_of<AgentRequest::Snapshot>():
    case AgentRequest::method_of<AgentRequest::PollEventMonitor>():
    case AgentRequest::method_of<AgentRequest::Identity>():
    case AgentRequest::method_of<AgentRequest::Observe>():
    case AgentRequest::method_of<AgentRequest::DeclareClient>():
      co_return co_await observation_methods(std::move(server), std::move(request));
    case AgentRequest::method_of<AgentRequest::SetLight>():
    case AgentRequest::method_of<AgentRequest::SetLightManualPower>():
      co_return co_await light_methods(std::move(server), std::move(request));
    case AgentRequest::method_of<AgentRequest::NextActionRing>():
    case AgentRequest::method_of<AgentRequest::ActionRingHover>():
    case AgentRequest::method_of<AgentRequest::ActionRingActivate>():
    case AgentRequest::method_of<AgentRequest::ActionRingCancel>():
    case AgentRequest::method_of<AgentRequest::ObserveActionRing>():
      co_return co_await ring_methods(std::move(server), std::move(request));
    case AgentRequest::method_of<AgentRequest::SetDpi>():
    case AgentRequest::method_of<AgentRequest::SetLighting>():
    case AgentRequest::method_of<AgentRequest::SetSmartshift>():
    case AgentRequest::method_of<AgentRequest::ReadDpi>():
    case AgentRequest::method_of<AgentRequest::ReadSmartshift>():
    case AgentRequest::method_of<AgentRequest::RequestAccessibilityPrompt>():
    case AgentRequest::method_of<AgentRequest::ReadWheel>():
    case AgentRequest::method_of<AgentRequest::ReadBacklight>():
    case AgentRequest::method_of<AgentRequest::ReadFnLock>():
    case AgentRequest::method_of<AgentRequest::SetFnLock>():
      co_return co_await device_method(std::move(server), std::move(request));
    default:
      // run_request passes this on as an empty response, and the connection then drops the request
      // without sending a frame.
      co_return std::nullopt;
  }
}

}  // namespace quillfen::agent::server
