// Opening an Actions Ring session on a ring trigger, with the orchestrator
// locked: the device's layout for the application in front becomes the new
// session, with the haptics device chosen for its cues. Its runner, which
// closes an open ring first, is in `passes.hpp`.
#pragma once

#include <optional>
#include <string>

#include "agent_core/action_ring.hpp"

namespace quillfen::agent_core::orchestrator {

class Orchestrator;

// With no ring open: chooses the device (the named one, else the active
// one) and its layout for the application in front, sets the haptics device
// and opens the session. Nothing opens for an unknown device, a disabled
// ring or an empty layout.
void open_ring_session(action_ring::ActionRing& ring, const Orchestrator& orchestrator,
                       action_ring::HapticCheckSlot& haptics, const std::optional<std::string>& device_key,
                       action_ring::Clock::time_point now = action_ring::Clock::now());

}  // namespace quillfen::agent_core::orchestrator
