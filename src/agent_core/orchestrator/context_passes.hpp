// The run loop's passes for a change of the user's context: the application
// in front, the window under the pointer, the camera and the input-monitoring
// grant. Each keeps the orchestrator's view, publishes it in the snapshot,
// and switches the profile when the context that selects it changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "agent_core/observable.hpp"
#include "hook/app.hpp"

namespace quillfen::agent_core::orchestrator {

inline constexpr std::size_t recent_apps_limit = 12;

// One of Quillfen's own applications (ASCII case ignored; a "-dev"/".dev"
// build counts; an executable path by its file name with the exe extension).
bool is_own_interface(std::string_view app_id);

// The foreground part of the snapshot: stores `app` when it differs and,
// unless it is one of our own interfaces, puts it first in the recent
// applications (each id once, at most twelve). True when it published.
bool publish_foreground_app(observable::Observable& snapshot, const std::optional<hook::ForegroundApp>& app);

}  // namespace quillfen::agent_core::orchestrator
