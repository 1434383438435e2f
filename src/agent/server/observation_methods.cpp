/*
 * Answers the requests that only look at the agent: its snapshot, the event monitor and its
 * identity. One request goes in and the branch matching its variant fills `answer`; a request of
 * another group leaves it empty, which the caller receives as none. Only the observe branch waits,
 * in a helper that holds the reply until the snapshot's revision moves or time runs out.
 */
#include <chrono>
#include <utility>

#include "agent/process/run_id.hpp"
#include "agent/server/state_methods.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent::server {

namespace {

using ipc::AgentRequest;
using ipc::AgentResponse;
using ipc::AgentSnapshot;

// The published snapshot once its revision differs from `since`, or the one
// published when the wait ends (its deadline, or the publisher gone).
asio::awaitable<AgentSnapshot> observe(const AgentServer& server, std::uint64_t since) {
  auto rx = server.snapshot.subscribe();
  // Fixed once, outside the loop, so wake-ups do not extend the wait: with the default 20 s, a
  // wake after 5 s that still shows the same revision leaves 15 s.
  const auto deadline = std::chrono::steady_clock::now() + server.observe.wait;
  for (;;) {
    AgentSnapshot current = *rx.borrow_and_update();
    // Tests for a different revision, not a higher one: with revision 3 published, both `since` 2
    // and `since` 9 are answered at once, and only `since` 3 waits.
    if (current.revision != since) co_return current;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return current;
    std::optional<bool> changed = co_await rt::with_timeout(deadline - now, rx.changed());
    if (!changed || !*changed) {
      // Read again, because `current` was copied before the wait and may be out of date by now.
      AgentSnapshot last = *rx.borrow();
      co_return last;
    }
  }
}

}  // namespace

asio::awaitable<std::optional<AgentResponse>> observation_methods(AgentServer server, AgentRequest request) {
  std::optional<AgentResponse> answer;
  auto& value = request.value;
  if (std::holds_alternative<AgentRequest::Snapshot>(value)) {
    AgentSnapshot copy = server.snapshot.snapshot();
    answer = AgentResponse{AgentResponse::Snapshot{std::move(copy)}};
  } else if (const auto* since = std::get_if<AgentRequest::Observe>(&value)) {
    AgentSnapshot seen = co_await observe(server, since->since);
    // Taken before `seen` is moved into the response.
    const std::uint64_t revision = seen.revision;
    answer = AgentResponse{AgentResponse::Observe{revision, std::move(seen)}};
  } else if (std::holds_alternative<AgentRequest::PollEventMonitor>(value)) {
    if (server.monitor) answer = AgentResponse{AgentResponse::PollEventMonitor{server.monitor->poll()}};
  } else if (std::holds_alternative<AgentRequest::Identity>(value)) {
    answer = AgentResponse{AgentResponse::Identity{process::run_id(), ipc::PROTOCOL_VERSION}};
  } else if (std::holds_alternative<AgentRequest::DeclareClient>(value)) {
    // Every kind is accepted alike and nothing is kept.
    answer = AgentResponse{AgentResponse::DeclareClient{}};
  }
  co_return answer;
}

}  // namespace quillfen::agent::server
