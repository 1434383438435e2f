/*
 * Checks how a configured ring layout becomes the content shown and the actions run. ring_content
 * turns each slot into a visible entry and an action under the same position, taking the label and
 * icon from the slot if set and from the action otherwise. A table then samples the icon fallback.
 */
#include "agent_core/action_ring_opening.hpp"

#include <gtest/gtest.h>

namespace quillfen::agent_core::action_ring {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::action_ring::RingIcon;
using core::binding::action_ring::RingPosition;
using namespace core::binding::action_ring;

// Leaving out label or icon makes the slot fall back to its action. The kind must be one that
// RingAction::create accepts, since its result is dereferenced straight away.
ActionRingEntry entry(ActionKind kind, std::optional<std::string> label = {}, std::optional<RingIcon> icon = {}) {
  return ActionRingEntry{*RingAction::create(kind), icon, std::move(label)};
}

TEST(RingOpening, SlotsTakeTheirOwnOrTheActionsLabelAndIcon) {
  ActionRingLayout layout;
  layout.slots.emplace(RingPosition::Top, entry(ActionKind::CycleDpiPresets));
  layout.slots.emplace(RingPosition::Left, entry(ActionKind::Copy, "Grab", RingIcon::Star));
  RingContent c = ring_content(layout);
  // The flag is false here because the text comes from the action, and true below for the slot's
  // own "Grab".
  EXPECT_EQ(c.entries.at(RingPosition::Top),
            (RingSlot{Action(ActionKind::CycleDpiPresets).label(), false, RingIcon::Gauge}));
  EXPECT_EQ(c.entries.at(RingPosition::Left), (RingSlot{"Grab", true, RingIcon::Star}));
  EXPECT_EQ(c.actions.at(RingPosition::Left), Action(ActionKind::Copy));
  EXPECT_EQ(c.actions.size(), 2u);
}

TEST(RingOpening, DefaultIcons) {
  const std::pair<ActionKind, RingIcon> cases[] = {
      {ActionKind::None, RingIcon::Ban},           {ActionKind::RightClick, RingIcon::Pointer},
      {ActionKind::BrowserBack, RingIcon::ArrowLeft}, {ActionKind::PrevTab, RingIcon::PreviousTab},
      {ActionKind::Sleep, RingIcon::Monitor},      {ActionKind::OpenApplication, RingIcon::Applications},
      {ActionKind::PrevTrack, RingIcon::PreviousTrack}, {ActionKind::SetDpiPreset, RingIcon::Gauge},
      {ActionKind::HoldShortcut, RingIcon::Keyboard}, {ActionKind::RunShellCommand, RingIcon::Terminal},
      {ActionKind::ShowActionsRing, RingIcon::Grid}, {ActionKind::HorizontalScrollRight, RingIcon::ScrollRight},
  };
  // Streaming the kind's name tells which row failed.
  for (auto [kind, icon] : cases) EXPECT_EQ(default_icon(kind), icon) << name(kind);
}

}  // namespace
}  // namespace quillfen::agent_core::action_ring
