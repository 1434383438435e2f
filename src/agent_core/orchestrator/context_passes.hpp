// The run loop's passes for a change of the user's context: the application
// in front, the window under the pointer and the camera. Each keeps the
// orchestrator's view, publishes it in the snapshot, and switches the
// profile when the context that selects it changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "agent_core/observable.hpp"
#include "hook/app.hpp"
#include "hook/linux/pointer.hpp"

namespace quillfen::agent_core::orchestrator {

inline constexpr std::size_t recent_apps_limit = 12;

// The part of a pointer context that presses are checked against: none in
// a session without pointer queries, else the kind (and a window's numbers).
std::optional<hook::linux::pointer::PointerTarget> effective_target(const hook::linux::pointer::PointerWindow& w);

// One of Quillfen's own applications (ASCII case ignored; a "-dev"/".dev"
// build counts; an executable path by its file name with the exe extension).
bool is_own_interface(std::string_view app_id);

// The foreground part of the snapshot: stores `app` when it differs and,
// unless it is one of our own interfaces, puts it first in the recent
// applications (each id once, at most twelve). True when it published.
bool publish_foreground_app(observable::Observable& snapshot, const std::optional<hook::ForegroundApp>& app);

class Orchestrator;

// The passes' work under the orchestrator's mutex (their runners are in
// `passes.hpp`); each gives what must be told to the button worker once the
// mutex is released.

// Publishes the application and, when its id differs from the one in force,
// switches the profile (hook maps, then the input tables): true.
bool switch_foreground_application(Orchestrator& orchestrator, const std::optional<hook::ForegroundApp>& app);

// Stores a changed pointer context and, when the profile follows the
// pointer, rebuilds the hook maps and the capture plan. The target to send
// when the effective target changed.
std::optional<hook::linux::pointer::PointerTarget> apply_pointer_context(Orchestrator& orchestrator,
                                                                         hook::linux::pointer::PointerWindow context);

// A changed camera state: published, manual light choices discarded, and
// every online camera-linked light handed its state with that power.
void apply_camera_state(Orchestrator& orchestrator, bool active);

}  // namespace quillfen::agent_core::orchestrator
