// What the agent starts once it holds its lock and has its configuration:
// the logind listener, the autostart unit, the overlay supervisor and the
// device inventory.
#pragma once

#include "core/config/config.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::lifecycle {

// `config_loaded` is false when the defaults stand in for an unreadable
// config.toml: the unit is then left as it is rather than following a
// default the user never chose.
void start_services(const core::config::Config& config, bool config_loaded);

// Starts the inventory watcher over the native transport and a task on
// `runtime` that takes its snapshots. Until the orchestrator applies
// settings, the task only reports what the inventory holds.
void start_inventory(rt::Runtime& runtime);

}  // namespace quillfen::agent::lifecycle
