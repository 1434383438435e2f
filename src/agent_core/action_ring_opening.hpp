// What an Actions Ring session shows: a layout's slots with their labels and
// icons. The orchestrator opens the session (`orchestrator/ring_opening`).
#pragma once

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
