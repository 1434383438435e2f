// Opening an Actions Ring session on a ring trigger: the trigger closes an
// open ring, else the device's layout for the application in front becomes
// the new session, with the haptics device chosen for its cues.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "agent_core/action_ring.hpp"
#include "core/binding/action_ring.hpp"

namespace quillfen::agent_core::action_ring {

// The icon of an entry that names none.
core::binding::action_ring::RingIcon default_icon(core::binding::ActionKind kind) noexcept;

struct RingContent {
  RingEntries entries;
  RingActions actions;
};

// The layout's slots in position order: the configured label (marked
// custom) or the action's own, the configured icon or the action's default.
RingContent ring_content(const core::binding::action_ring::ActionRingLayout& layout);

}  // namespace quillfen::agent_core::action_ring

namespace quillfen::agent_core::orchestrator {
class Orchestrator;
class SharedOrchestrator;
}  // namespace quillfen::agent_core::orchestrator

namespace quillfen::agent_core::action_ring {

// With the orchestrator locked and no ring open: chooses the device (the
// named one, else the active one) and its layout for the application in
// front, sets the haptics device and opens the session. Nothing opens for
// an unknown device, a disabled ring or an empty layout.
void open_ring_session(ActionRing& ring, const orchestrator::Orchestrator& orchestrator, HapticCheckSlot& haptics,
                       const std::optional<std::string>& device_key, Clock::time_point now = Clock::now());

// A ring trigger: closes an open ring with actions, else opens one.
asio::awaitable<void> open_actions_ring(ActionRing& ring, orchestrator::SharedOrchestrator orchestrator,
                                        HapticCheckSlot& haptics, std::optional<std::string> device_key);

}  // namespace quillfen::agent_core::action_ring
