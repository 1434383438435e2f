// What the agent starts once it holds its lock and has its configuration:
// the logind listener, the autostart unit and the overlay supervisor.
#pragma once

#include "core/config/config.hpp"

namespace quillfen::agent::lifecycle {

// `config_loaded` is false when the defaults stand in for an unreadable
// config.toml: the unit is then left as it is rather than following a
// default the user never chose.
void start_services(const core::config::Config& config, bool config_loaded);

}  // namespace quillfen::agent::lifecycle
