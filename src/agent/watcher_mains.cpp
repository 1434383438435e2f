#include "agent/watcher_mains.hpp"

#include <string>

namespace quillfen::agent::lifecycle {

namespace watchers = agent_core::watchers;

namespace {

// A watcher whose body this agent does not carry yet: it only answers its
// stop, so drains and replacements see it as a clean one.
watchers::WatcherMain waits_for_stop() {
  return [](watchers::StopReceiver stop) -> asio::awaitable<watchers::WatcherExit> {
    co_await stop.recv();
    co_return watchers::WatcherExit::StoppedOnRequest;
  };
}

}  // namespace

watchers::WatcherMains watcher_mains(const startup::StartupRecord&) {
  return watchers::WatcherMains{
      .gesture = waits_for_stop(),
      .host_switch = waits_for_stop(),
      .keyboard = waits_for_stop(),
  };
}

watchers::WatcherHandles spawn_watchers(const startup::StartupRecord& record, const startup::ThreadGate& gate) {
  watchers::RuntimeSpawner spawner = [&gate](std::string_view name,
                                             watchers::RuntimeBody body) -> std::expected<void, std::error_code> {
    if (auto refused = gate(name)) return std::unexpected(refused);
    return watchers::spawn_with_runtime(name, std::move(body));
  };
  watchers::WatcherSlot slot;
  watchers::spawn_watcher_threads(slot, watcher_mains(record), spawner);
  return std::move(*slot);
}

}  // namespace quillfen::agent::lifecycle
