// Opening an Actions Ring session on a ring trigger: the trigger closes an
// open ring, else the device's layout for the application in front becomes
// the new session, with the haptics device chosen for its cues.
#pragma once

#include <optional>
#include <string>

#include "agent_core/action_ring.hpp"
#include "core/binding/action_ring.hpp"

namespace quillfen::agent_core::action_ring {

// The icon of an entry that names none.
RingIcon default_icon(core::binding::ActionKind kind) noexcept;

struct RingContent {
  RingEntries entries;
  RingActions actions;
};

// The layout's slots in position order: the configured label (marked
// custom) or the action's own, the configured icon or the action's default.
RingContent ring_content(const core::binding::action_ring::ActionRingLayout& layout);

}  // namespace quillfen::agent_core::action_ring
