// What the three supervised watcher threads run, over the start-up record's
// handles.
#pragma once

#include "agent/startup/startup.hpp"
#include "agent_core/watchers/shutdown.hpp"

namespace quillfen::agent::lifecycle {

agent_core::watchers::WatcherMains watcher_mains(const startup::StartupRecord& record);

// Starts threads with their runtimes, each thread asked of `gate` first.
agent_core::watchers::RuntimeSpawner gated_spawner(const startup::ThreadGate& gate);

// Starts the three watchers, each thread asked of `gate` first.
agent_core::watchers::WatcherHandles spawn_watchers(const startup::StartupRecord& record,
                                                    const startup::ThreadGate& gate);

}  // namespace quillfen::agent::lifecycle
