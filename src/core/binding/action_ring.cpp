/*
 * Turns ring configuration values into checked layouts and picks the layout for an application.
 * Reading is nested: the configuration reader calls the layout reader for the default and the
 * per-application layouts, that one calls the slot reader, and the slot reader calls the entry
 * reader. Each entry's action must pass RingAction::create before it can be stored. An error at
 * any depth is handed outwards and the partly filled result is dropped, so a caller gets a whole
 * value or an error.
 */
#include "core/binding/action_ring.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/binding/app_key.hpp"

namespace quillfen::core::binding::action_ring {

namespace {

using toml::Error;
using toml::Value;

// The match's index is cast straight to E, so E must be numbered from 0 without gaps in the order
// of `names`. For example, "Right" sits at index 2 of the position names and becomes
// RingPosition::Right. E appears only in the return type, so callers have to name it, while N is
// deduced.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<RingPosition> parse_ring_position(std::string_view name) noexcept {
  return find_name<RingPosition>(ring_position_names, name);
}

std::optional<RingIcon> parse_ring_icon(std::string_view name) noexcept {
  return find_name<RingIcon>(ring_icon_names, name);
}

std::string_view to_string(ActionRingError e) noexcept {
  switch (e) {
    case ActionRingError::EmptyAction: return "Do Nothing is represented by an empty Actions Ring slot";
    case ActionRingError::RecursiveTrigger: return "Show Actions Ring cannot be assigned inside an Actions Ring";
  }
  // Reached only by a value outside the enumerators. With no `default` label, a compiler can warn
  // when a new enumerator lacks its text.
  return {};
}

std::string_view debug(ActionRingError e) noexcept {
  switch (e) {
    case ActionRingError::EmptyAction: return "EmptyAction";
    case ActionRingError::RecursiveTrigger: return "RecursiveTrigger";
  }
  return {};
}

// The constructor is private, so a RingAction is built from an Action only after both refusals
// here. That lets the rest of the code rely on a slot never holding a ring trigger or an empty
// action.
std::expected<RingAction, ActionRingError> RingAction::create(Action action) {
  if (action.kind() == ActionKind::ShowActionsRing) return std::unexpected(ActionRingError::RecursiveTrigger);
  if (action.kind() == ActionKind::None) return std::unexpected(ActionRingError::EmptyAction);
  return RingAction(std::move(action));
}

ActionRingLayout default_layout() {
  static constexpr std::pair<RingPosition, ActionKind> table[] = {
      {RingPosition::Top, ActionKind::Cut},
      {RingPosition::TopRight, ActionKind::Copy},
      {RingPosition::Right, ActionKind::Paste},
      {RingPosition::BottomRight, ActionKind::BrowserForward},
      {RingPosition::Bottom, ActionKind::PlayPause},
      {RingPosition::BottomLeft, ActionKind::BrowserBack},
      {RingPosition::Left, ActionKind::Undo},
      {RingPosition::TopLeft, ActionKind::Redo},
  };
  ActionRingLayout layout;
  for (const auto& [position, kind] : table) {
    // The table goes through the same check as configured actions. A forbidden kind added to it
    // would end the program at the first call instead of yielding a ring that breaks the rule.
    auto action = RingAction::create(kind);
    if (!action) {
      // `%s` needs a terminated string. The views `debug` returns for the two enumerators cover
      // whole string literals, so their data ends in a null character.
      std::fprintf(stderr, "default ring actions must be valid: %s\n", debug(action.error()).data());
      std::abort();
    }
    layout.slots.emplace(position, ActionRingEntry{std::move(*action), std::nullopt, std::nullopt});
  }
  return layout;
}

std::expected<ActionRingEntry, Error> ActionRingEntry::deserialize(const Value& v) {
  static constexpr toml::Field fields[] = {{"action", toml::Need::Required},
                                           {"icon", toml::Need::Optional},
                                           {"label", toml::Need::Optional}};
  static constexpr toml::Record record{"struct ActionRingEntry", fields};
  // RingAction has no default constructor, so the action waits in an optional until its field has
  // been read.
  std::optional<RingAction> action;
  std::optional<RingIcon> icon;
  std::optional<std::string> label;
  auto done = toml::read_record(v, record, [&](std::size_t field, const Value& fv) -> std::expected<void, Error> {
    switch (field) {
      case toml::field_index(fields, "action"): {
        auto read = Action::deserialize(fv);
        if (!read) return std::unexpected(std::move(read.error()));
        auto valid = RingAction::create(std::move(*read));
        // The refusal is raised on the field's value rather than on the whole entry. Its text is
        // the reason followed by "Expected valid RingAction".
        if (!valid) return std::unexpected(fv.custom(fmt::format("{} Expected valid RingAction", to_string(valid.error()))));
        action.emplace(std::move(*valid));
        return {};
      }
      case toml::field_index(fields, "icon"): {
        auto index = toml::read_unit_variant(fv, ring_icon_names);
        if (!index) return std::unexpected(std::move(index.error()));
        // The index comes from a search of ring_icon_names, whose order matches the enumerators:
        // "Cut" is at index 4, which is RingIcon::Cut.
        icon = static_cast<RingIcon>(*index);
        return {};
      }
      case toml::field_index(fields, "label"): return toml::assign(label, toml::read_string(fv));
    }
    return toml::unread_field(fv);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // read_record reports a missing `action`; this only guards the invariant.
  if (!action) return std::unexpected(v.error(toml::ErrorKind::MissingField, "missing field `action`"));
  // An absent icon or label stays nullopt here, so the entry still records that none was
  // configured.
  return ActionRingEntry{std::move(*action), icon, std::move(label)};
}

std::expected<RingSlots, Error> read_slots(const Value& v) {
  RingSlots slots;
  auto done = toml::read_map(v, [&](const toml::Entry& entry) -> std::expected<void, Error> {
    auto index = entry.key_variant(ring_position_names);
    // An unknown position name fails the whole map; it is not skipped.
    if (!index) return std::unexpected(std::move(index.error()));
    auto read = ActionRingEntry::deserialize(entry.value());
    if (!read) return std::unexpected(std::move(read.error()));
    // If one position were delivered twice, the later entry would replace the earlier one.
    slots.insert_or_assign(static_cast<RingPosition>(*index), std::move(*read));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return slots;
}

std::expected<ActionRingLayout, Error> ActionRingLayout::deserialize(const Value& v) {
  static constexpr toml::Field fields[] = {{"slots", toml::Need::Optional}};
  static constexpr toml::Record record{"struct ActionRingLayout", fields};
  ActionRingLayout layout;
  // The record has a single field, so the field index carries no information and is ignored.
  // Without `slots` the layout stays empty; the built-in actions are not filled in here.
  auto done = toml::read_record(v, record, [&](std::size_t, const Value& fv) {
    return toml::assign(layout.slots, read_slots(fv));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return layout;
}

// The pointer refers into this configuration, so it is good only while the object lives and the
// chosen layout is neither replaced nor erased.
const ActionRingLayout* ActionRingConfig::layout_for(std::optional<std::string_view> app_id) const {
  if (!enabled) return nullptr;
  if (!app_id) return &default_layout;
  // The identifier as written is tried first, so an entry for a full path beats the shared
  // executable key. "C:\Apps\Tool.EXE" looks for that exact text, then for "exe:tool.exe", and
  // then settles for the default layout.
  if (const auto it = per_app.find(std::string(*app_id)); it != per_app.end()) return &it->second;
  if (const auto key = exe_app_key(*app_id)) {
    if (const auto it = per_app.find(*key); it != per_app.end()) return &it->second;
  }
  return &default_layout;
}

std::expected<ActionRingConfig, Error> ActionRingConfig::deserialize(const Value& v) {
  static constexpr toml::Field fields[] = {{"enabled", toml::Need::Optional},
                                           {"haptics", toml::Need::Optional},
                                           {"default", toml::Need::Optional},
                                           {"per_app", toml::Need::Optional}};
  static constexpr toml::Record record{"struct ActionRingConfig", fields};
  // These starting values stand when the keys are absent. They repeat the member defaults in the
  // struct, so change both together.
  bool enabled = true;
  bool haptics = true;
  std::optional<ActionRingLayout> layout;  // built only when absent, after the read
  std::map<std::string, ActionRingLayout> per_app;
  auto done = toml::read_record(v, record, [&](std::size_t field, const Value& fv) -> std::expected<void, Error> {
    switch (field) {
      case toml::field_index(fields, "enabled"): return toml::assign(enabled, toml::read_bool(fv));
      case toml::field_index(fields, "haptics"): return toml::assign(haptics, toml::read_bool(fv));
      // A `default` that is present but has no slots still sets `layout`, giving an empty ring.
      // Only a missing key brings in the built-in layout.
      case toml::field_index(fields, "default"): return toml::assign(layout, ActionRingLayout::deserialize(fv));
      case toml::field_index(fields, "per_app"):
        return toml::read_map(fv, [&](const toml::Entry& entry) -> std::expected<void, Error> {
          auto read = ActionRingLayout::deserialize(entry.value());
          if (!read) return std::unexpected(std::move(read.error()));
          // The key is stored as written, without lowercasing. Since the executable key is looked
          // up in lower case, an entry spelled "exe:Tool.exe" is not found through it.
          per_app.insert_or_assign(std::string(entry.key()), std::move(*read));
          return {};
        });
    }
    return toml::unread_field(fv);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The qualifier is needed: inside this struct, plain `default_layout` names the data member and
  // not the function.
  ActionRingConfig config{enabled, haptics, layout ? std::move(*layout) : action_ring::default_layout(),
                          std::move(per_app)};
  return config;
}

}  // namespace quillfen::core::binding::action_ring
