#include <utility>

#include "agent/autostart/linux.hpp"
#include "agent/server/device_methods.hpp"
#include "agent/server/server.hpp"
#include "agent/server/state_methods.hpp"
#include "core/config/config.hpp"
#include "core/locale.hpp"
#include "log/log.hpp"

namespace quillfen::agent::server {

namespace {

using ipc::AgentRequest;
using ipc::AgentResponse;

asio::awaitable<AgentResponse> reload_config(AgentServer server) {
  // Read before any lock, so a slow holder never delays the file read.
  auto loaded = core::config::load();
  if (!loaded) {
    std::string text(loaded.error().to_string());
    QF_WARN(kTarget, "reload_config: parse failed; keeping current config", {{"error", text}});
    co_return AgentResponse{AgentResponse::ReloadConfig{std::unexpected(std::move(text))}};
  }
  const bool launch_at_login = loaded->app_settings.launch_at_login;
  const auto language = loaded->app_settings.language;
  {
    auto orchestrator = co_await server.orchestrator.lock();
    // No wait from here on: once the lock is held the reload runs to its end.
    orchestrator->apply_config(std::move(*loaded));
  }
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
  ipc::AgentSnapshot snapshot = server.snapshot.snapshot();
  return AgentResponse{AgentResponse::Inventory{std::move(snapshot.receivers)}};
}

}  // namespace

std::optional<AgentResponse> answer_from_snapshot(const AgentServer& server, const AgentRequest& request) {
  switch (request.method()) {
    case 0:
      return AgentResponse{AgentResponse::ProtocolVersion{ipc::PROTOCOL_VERSION}};
    case 1:
      return status(server);
    case 2:
      return inventory(server);
    default:
      return std::nullopt;
  }
}

asio::awaitable<std::optional<AgentResponse>> dispatch(AgentServer server, RequestContext context,
                                                       AgentRequest request) {
  (void)context;
  switch (request.method()) {
    case 0:
    case 1:
    case 2: {
      // Named values: g++ 12 mishandles temporaries inside co_return.
      std::optional<AgentResponse> answer = answer_from_snapshot(server, request);
      co_return answer;
    }
    case 3:
      co_return co_await reload_config(std::move(server));
    case 10:
    case 11:
    case 12:
    case 13:
    case 30:
      co_return co_await pairing_methods(std::move(server), std::move(request));
    case 14:
    case 15:
    case 22:
    case 23:
    case 25:
      co_return co_await observation_methods(std::move(server), std::move(request));
    case 16:
    case 17:
      co_return co_await light_methods(std::move(server), std::move(request));
    case 18:
    case 19:
    case 20:
    case 21:
    case 24:
      co_return co_await ring_methods(std::move(server), std::move(request));
    case 4: case 5: case 6: case 7: case 8: case 9: case 26: case 27: case 28: case 29:
      co_return co_await device_method(std::move(server), std::move(request));
    default:
      co_return std::nullopt;
  }
}

}  // namespace quillfen::agent::server
