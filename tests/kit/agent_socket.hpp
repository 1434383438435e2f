// The running agent's socket as its desktop app uses it: one request on a
// connection of its own, and the published snapshot followed until a
// condition holds. For tests that start the agent as a process.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include <asio/io_context.hpp>

#include "core/paths.hpp"
#include "ipc/client.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::kit {

inline std::expected<ipc::AgentResponse, ipc::client::ClientError> call_agent(
    ipc::AgentRequest request, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  asio::io_context io;
  return run_awaitable(
      io,
      [](ipc::AgentRequest r, std::chrono::milliseconds d)
          -> asio::awaitable<std::expected<ipc::AgentResponse, ipc::client::ClientError>> {
        auto client = co_await ipc::client::Client::connect(*core::paths::socket_path(),
                                                            ipc::client::ClientTimings{std::chrono::seconds(10), d});
        if (!client) co_return std::unexpected(client.error());
        co_return co_await client->call(std::move(r), d);
      }(std::move(request), deadline),
      deadline + std::chrono::seconds(15));
}

// Each answer of `observe` until `done` holds for its snapshot, or `limit`
// has passed. A quiet spell ends one observation; the next one goes on
// from the revision last seen.
inline std::optional<ipc::AgentSnapshot> wait_agent_snapshot(const std::function<bool(const ipc::AgentSnapshot&)>& done,
                                                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t since = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    auto answer = call_agent(ipc::AgentRequest{ipc::AgentRequest::Observe{since}}, std::chrono::seconds(5));
    if (!answer) continue;
    auto& seen = std::get<ipc::AgentResponse::Observe>(answer->value);
    if (done(seen.snapshot)) return std::move(seen.snapshot);
    since = seen.revision;
  }
  return std::nullopt;
}

}  // namespace quillfen::kit
