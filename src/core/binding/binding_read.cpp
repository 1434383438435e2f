// Reading bindings and the button and direction tables from configuration values.
#include <fmt/format.h>

#include "core/binding/binding.hpp"

namespace quillfen::core::binding {

namespace {

using toml::Error;
using toml::Value;

// Both fields are required, so a table with only `short` is an error and does not become a pair
// with an empty long action.
std::expected<LongPressBinding, Error> read_long_press(const Value& v) {
  static constexpr toml::Field fields[] = {{"short", toml::Need::Required},
                                           {"long", toml::Need::Required}};
  static constexpr toml::Record record{"struct LongPressBinding", fields};
  LongPressBinding pair;
  auto done = toml::read_record(v, record, [&](std::size_t field, const Value& fv) -> std::expected<void, Error> {
    switch (field) {
      case toml::field_index(fields, "short"): return toml::assign(pair.short_action, Action::deserialize(fv));
      case toml::field_index(fields, "long"): return toml::assign(pair.long_action, Action::deserialize(fv));
    }
    return toml::unread_field(fv);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return pair;
}

// A table keyed by button key texts; each value read by `read_value`.
template <class T, class ReadValue>
std::expected<std::map<BindingButton, T>, Error> read_button_table(const Value& v, ReadValue read_value) {
  // Checked by hand because the loop below walks the entries directly; a value of another kind
  // gets the message naming a button table.
  if (v.kind() != toml::Kind::Table) return std::unexpected(v.invalid_type(button_table_expecting));
  std::map<BindingButton, T> out;
  // The key text each button was first written as, for the duplicate message.
  std::map<BindingButton, std::string_view> written;
  for (const toml::Entry& entry : v.entries()) {
    auto button = BindingButton::parse(entry.key());
    if (!button) {
      return std::unexpected(entry.key_error(toml::ErrorKind::Custom, unknown_button_message(entry.key())));
    }
    // The value is read before the duplicate check, so when a repeated button also has a bad
    // value, the value's error is the one reported.
    auto value = read_value(entry.value());
    if (!value) return std::unexpected(std::move(value.error()));
    // Duplicates are judged by the parsed button, not by the text. "KeyMute" and "control:0xe7"
    // both parse to control 0x00E7, so the second fails and the message quotes both spellings. The
    // views point at key text owned by `v`, which outlives this call.
    const auto [it, fresh] = written.emplace(*button, entry.key());
    if (!fresh) {
      return std::unexpected(entry.key_error(
          toml::ErrorKind::Custom,
          fmt::format("`{}` and `{}` name the same control; keep one", it->second, entry.key())));
    }
    out.emplace(*button, std::move(*value));
  }
  return out;
}

}  // namespace

std::expected<Binding, Error> Binding::deserialize(const Value& v) {
  // The order of the readers decides what an ambiguous value becomes. A table with `short` and
  // `long` is refused by the direction reader, because "short" is no direction name, and so
  // reaches the pair reader. An empty table that the action reader refuses becomes a gesture map
  // without entries, whose tap is `None`. When all three fail, the caller sees the general
  // message, not the separate reasons.
  return toml::read_untagged<Binding>(
      v, "Binding",
      [](const Value& b) -> std::expected<Binding, Error> {
        auto action = Action::deserialize(b);
        if (!action) return std::unexpected(std::move(action.error()));
        return Binding(std::move(*action));
      },
      [](const Value& b) -> std::expected<Binding, Error> {
        auto map = read_direction_action_table(b);
        if (!map) return std::unexpected(std::move(map.error()));
        return gestures(std::move(*map));
      },
      [](const Value& b) -> std::expected<Binding, Error> {
        auto pair = read_long_press(b);
        if (!pair) return std::unexpected(std::move(pair.error()));
        return long_press(std::move(*pair));
      });
}

std::expected<DirectionActionTable, Error> read_direction_action_table(const Value& v) {
  if (v.kind() != toml::Kind::Table) return std::unexpected(v.invalid_type(toml::expect::map));
  DirectionActionTable out;
  for (const toml::Entry& entry : v.entries()) {
    auto index = entry.key_variant(gesture_direction_names);
    // One unknown direction name rejects the whole table. Inside Binding::deserialize that refusal
    // is what lets the next reader try the value.
    if (!index) return std::unexpected(std::move(index.error()));
    auto action = Action::deserialize(entry.value());
    if (!action) return std::unexpected(std::move(action.error()));
    out.insert_or_assign(static_cast<GestureDirection>(*index), std::move(*action));
  }
  return out;
}

std::expected<ButtonBindingTable, Error> read_button_binding_table(const Value& v) {
  return read_button_table<Binding>(v, [](const Value& e) { return Binding::deserialize(e); });
}

std::expected<ButtonActionTable, Error> read_button_action_table(const Value& v) {
  return read_button_table<Action>(v, [](const Value& e) { return Action::deserialize(e); });
}

// The values are direction maps read directly, without the untagged step, so an unknown direction
// or a bad action keeps its own error here.
std::expected<ButtonDirectionTables, Error> read_button_direction_tables(const Value& v) {
  return read_button_table<DirectionActionTable>(v, [](const Value& e) { return read_direction_action_table(e); });
}

}  // namespace quillfen::core::binding
