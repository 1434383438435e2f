// What a programmable control does: one action, a gesture map keyed by swipe
// direction, or a short/long press pair; the tables that hold them; and the
// built-in binding of every control.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/binding/action.hpp"
#include "core/binding/button.hpp"

namespace quillfen::core::binding {

enum class GestureDirection : std::uint8_t { Up = 0, Down = 1, Left = 2, Right = 3, Click = 4 };

inline constexpr std::size_t gesture_direction_count = 5;
inline constexpr std::array<std::string_view, gesture_direction_count> gesture_direction_names{
    "Up", "Down", "Left", "Right", "Click"};
static_assert(static_cast<std::size_t>(GestureDirection::Click) + 1 == gesture_direction_count);

constexpr std::string_view name(GestureDirection d) noexcept {
  return gesture_direction_names[static_cast<std::size_t>(d)];
}
// Exact, case-sensitive.
std::optional<GestureDirection> parse_gesture_direction(std::string_view name) noexcept;

// `short` and `long` of the configuration.
struct LongPressBinding {
  Action short_action;  // a press released before the hold threshold
  Action long_action;   // holding past the threshold
  friend bool operator==(const LongPressBinding&, const LongPressBinding&) = default;
};

using DirectionActionTable = std::map<GestureDirection, Action>;

class Binding {
 public:
  enum class Form : std::uint8_t { Action = 0, Gestures = 1, LongPress = 2 };
  using Variant = std::variant<binding::Action, DirectionActionTable, LongPressBinding>;

  // `None`.
  Binding() = default;
  Binding(binding::Action action) : value_(std::move(action)) {}  // NOLINT(google-explicit-constructor)
  Binding(ActionKind kind) : value_(binding::Action(kind)) {}     // NOLINT(google-explicit-constructor)
  static Binding gestures(DirectionActionTable map) { return Binding(Variant(std::move(map))); }
  static Binding long_press(LongPressBinding pair) { return Binding(Variant(std::move(pair))); }

  Form form() const noexcept { return static_cast<Form>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  const binding::Action* action() const noexcept { return std::get_if<binding::Action>(&value_); }
  const DirectionActionTable* gesture_map() const noexcept { return std::get_if<DirectionActionTable>(&value_); }
  const LongPressBinding* long_press_pair() const noexcept { return std::get_if<LongPressBinding>(&value_); }

  // The action of a plain press: the action, the `Click` entry (`None` when
  // absent) or `short`.
  binding::Action tap_action() const;
  // The same without a copy; it lives as long as the binding.
  const binding::Action& tap_action_ref() const;

  // Reads one binding: an action, else a direction map, else a short/long
  // pair; when none fits, "data did not match any variant of untagged enum
  // Binding".
  static std::expected<Binding, toml::Error> deserialize(const toml::Value& v);

  friend bool operator==(const Binding&, const Binding&) = default;

 private:
  explicit Binding(Variant v) : value_(std::move(v)) {}
  Variant value_;
};

static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Binding::Form::LongPress),
                                                        Binding::Variant>,
                             LongPressBinding>);

// The built-in binding of a control.
Binding default_binding(BindingButton button);

// The single action a control performs with no binding of its own: its
// built-in binding, except the gesture button, whose built-in binding is a
// gesture map and whose tap alone is `MissionControl`. The hook's tap table
// and the gesture-owner migration both start from it.
Action default_tap_action(BindingButton button);

using ButtonBindingTable = std::map<BindingButton, Binding>;
using ButtonActionTable = std::map<BindingButton, Action>;
using ButtonDirectionTables = std::map<BindingButton, DirectionActionTable>;

// What a button table given as another kind of value was expected to be.
inline constexpr std::string_view button_table_expecting = "a table keyed by button name";

// Button tables: keys are button key texts, rejected with "unknown button
// `{name}`"; two keys naming one control fail with "`{earlier}` and
// `{later}` name the same control; keep one".
std::expected<ButtonBindingTable, toml::Error> read_button_binding_table(const toml::Value& v);
std::expected<ButtonActionTable, toml::Error> read_button_action_table(const toml::Value& v);
std::expected<ButtonDirectionTables, toml::Error> read_button_direction_tables(const toml::Value& v);

// A table keyed by direction name whose values are actions.
std::expected<DirectionActionTable, toml::Error> read_direction_action_table(const toml::Value& v);

}  // namespace quillfen::core::binding

template <>
struct fmt::formatter<quillfen::core::binding::GestureDirection> : fmt::formatter<std::string_view> {
  auto format(quillfen::core::binding::GestureDirection d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::binding::name(d), ctx);
  }
};
