// The Actions Ring: a radial menu of up to eight actions at compass
// positions. Positions and icons travel over IPC and into the configuration
// by number and name, so their orders are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/binding/action.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::binding::action_ring {

// Clockwise from the top.
enum class RingPosition : std::uint8_t {
  Top = 0,
  TopRight = 1,
  Right = 2,
  BottomRight = 3,
  Bottom = 4,
  BottomLeft = 5,
  Left = 6,
  TopLeft = 7,
};
inline constexpr std::size_t ring_position_count = 8;
inline constexpr std::array<std::string_view, ring_position_count> ring_position_names{
    "Top", "TopRight", "Right", "BottomRight", "Bottom", "BottomLeft", "Left", "TopLeft"};
static_assert(static_cast<std::size_t>(RingPosition::TopLeft) + 1 == ring_position_count);

enum class RingIcon : std::uint8_t {
  Pointer = 0, Mouse = 1, Copy = 2, Paste = 3, Cut = 4, Search = 5, Save = 6, Keyboard = 7,
  Applications = 8, Grid = 9, Layers = 10, Monitor = 11, Lock = 12, Camera = 13, Play = 14,
  Volume = 15, Gauge = 16, Refresh = 17, ArrowUp = 18, ArrowDown = 19, ArrowLeft = 20,
  ArrowRight = 21, Undo = 22, Redo = 23, SelectAll = 24, MouseBack = 25, MouseForward = 26,
  NewTab = 27, CloseTab = 28, ReopenTab = 29, NextTab = 30, PreviousTab = 31, Reload = 32,
  PreviousDesktop = 33, NextDesktop = 34, PreviousTrack = 35, NextTrack = 36, VolumeDown = 37,
  Mute = 38, ScrollLeft = 39, ScrollRight = 40, Folder = 41, File = 42, Globe = 43,
  Terminal = 44, Settings = 45, Star = 46, Heart = 47, Calendar = 48, Bell = 49, User = 50,
  Palette = 51, Book = 52, Ban = 53,
};
inline constexpr std::size_t ring_icon_count = 54;
inline constexpr std::array<std::string_view, ring_icon_count> ring_icon_names{
    "Pointer",      "Mouse",       "Copy",          "Paste",       "Cut",         "Search",
    "Save",         "Keyboard",    "Applications",  "Grid",        "Layers",      "Monitor",
    "Lock",         "Camera",      "Play",          "Volume",      "Gauge",       "Refresh",
    "ArrowUp",      "ArrowDown",   "ArrowLeft",     "ArrowRight",  "Undo",        "Redo",
    "SelectAll",    "MouseBack",   "MouseForward",  "NewTab",      "CloseTab",    "ReopenTab",
    "NextTab",      "PreviousTab", "Reload",        "PreviousDesktop", "NextDesktop", "PreviousTrack",
    "NextTrack",    "VolumeDown",  "Mute",          "ScrollLeft",  "ScrollRight", "Folder",
    "File",         "Globe",       "Terminal",      "Settings",    "Star",        "Heart",
    "Calendar",     "Bell",        "User",          "Palette",     "Book",        "Ban",
};
static_assert(static_cast<std::size_t>(RingIcon::Ban) + 1 == ring_icon_count);
static_assert(ring_icon_names[static_cast<std::size_t>(RingIcon::Reload)] == "Reload");
static_assert(ring_icon_names[static_cast<std::size_t>(RingIcon::ScrollLeft)] == "ScrollLeft");

constexpr std::string_view name(RingPosition p) noexcept {
  return ring_position_names[static_cast<std::size_t>(p)];
}
constexpr std::string_view name(RingIcon i) noexcept { return ring_icon_names[static_cast<std::size_t>(i)]; }
// Exact, case-sensitive.
std::optional<RingPosition> parse_ring_position(std::string_view name) noexcept;
std::optional<RingIcon> parse_ring_icon(std::string_view name) noexcept;

enum class ActionRingError : std::uint8_t { EmptyAction = 0, RecursiveTrigger = 1 };

// "Do Nothing is represented by an empty Actions Ring slot" /
// "Show Actions Ring cannot be assigned inside an Actions Ring".
std::string_view to_string(ActionRingError e) noexcept;
// "EmptyAction" / "RecursiveTrigger".
std::string_view debug(ActionRingError e) noexcept;

// An action that may sit in a ring slot: never `None`, never `ShowActionsRing`.
class RingAction {
 public:
  static std::expected<RingAction, ActionRingError> create(Action action);
  const Action& action() const noexcept { return action_; }
  friend bool operator==(const RingAction&, const RingAction&) = default;

 private:
  explicit RingAction(Action action) : action_(std::move(action)) {}
  Action action_;
};

struct ActionRingEntry {
  RingAction action;
  std::optional<RingIcon> icon;
  std::optional<std::string> label;

  friend bool operator==(const ActionRingEntry&, const ActionRingEntry&) = default;

  // A table {action, icon, label} or an array of one to three elements.
  static std::expected<ActionRingEntry, toml::Error> deserialize(const toml::Value& v);
};

using RingSlots = std::map<RingPosition, ActionRingEntry>;

// A table keyed by position name with entries as values.
std::expected<RingSlots, toml::Error> read_slots(const toml::Value& v);

struct ActionRingLayout {
  RingSlots slots;  // an absent position is an empty slot

  friend bool operator==(const ActionRingLayout&, const ActionRingLayout&) = default;

  // A table with the single key `slots`, or an array whose first element is it.
  static std::expected<ActionRingLayout, toml::Error> deserialize(const toml::Value& v);
};

// The built-in layout, built anew at each call.
ActionRingLayout default_layout();

// A device's ring configuration. A default-constructed value is the default
// configuration: enabled, haptics, the built-in layout, no per-app layouts.
struct ActionRingConfig {
  bool enabled = true;
  bool haptics = true;
  // The configuration's `default`.
  ActionRingLayout default_layout = action_ring::default_layout();
  // Keys are free text, ordered byte-wise.
  std::map<std::string, ActionRingLayout> per_app;

  friend bool operator==(const ActionRingConfig&, const ActionRingConfig&) = default;

  // The layout the ring shows for the active application (none known: the
  // default layout); nullptr when the ring is disabled. A per-app layout is
  // used whole, without falling back to the default's entries.
  const ActionRingLayout* layout_for(std::optional<std::string_view> app_id) const;

  // A table {enabled, haptics, default, per_app} or an array of up to four.
  static std::expected<ActionRingConfig, toml::Error> deserialize(const toml::Value& v);
};

}  // namespace quillfen::core::binding::action_ring

template <>
struct fmt::formatter<quillfen::core::binding::action_ring::ActionRingError> : fmt::formatter<std::string_view> {
  auto format(quillfen::core::binding::action_ring::ActionRingError e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::binding::action_ring::to_string(e), ctx);
  }
};
