// Applying a reloaded configuration.
#pragma once

#include "agent_core/orchestrator/state.hpp"
#include "core/config/config.hpp"

namespace quillfen::agent_core::orchestrator {

// A reloaded configuration: everything derived from it follows at once,
// and the current devices get their wheel mode, changed Fn-lock and light
// state written again.
void apply_config(Orchestrator& orchestrator, core::config::Config next);

}  // namespace quillfen::agent_core::orchestrator
