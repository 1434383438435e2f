/*
 * Reads the keyboard section, turning each shortcut text into a parsed key and each value into an
 * action. The first failure ends the reading and is returned in place of a partial map.
 */
#include "core/config/keyboard.hpp"

namespace quillfen::core::config {

namespace {
constexpr toml::Field kKeyboardFields[] = {{"bindings"}};
constexpr toml::Record kKeyboardRecord{"struct KeyboardConfig", kKeyboardFields};
}  // namespace

std::expected<KeyboardBindings, toml::Error> read_keyboard_bindings(const toml::Value& v) {
  KeyboardBindings out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto shortcut = binding::parse_keyboard_shortcut(e.key());
    // Reported through the entry's key, since the text at fault is the key and not its value.
    if (!shortcut) return std::unexpected(e.key_error(toml::ErrorKind::Custom, std::move(shortcut.error())));
    auto action = binding::Action::deserialize(e.value());
    if (!action) return std::unexpected(std::move(action.error()));
    // Different spellings can parse to one shortcut, so the later one must overwrite here.
    out.insert_or_assign(*shortcut, std::move(*action));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<KeyboardConfig, toml::Error> KeyboardConfig::deserialize(const toml::Value& v) {
  KeyboardConfig out;
  auto done = toml::read_record(v, kKeyboardRecord, [&](std::size_t, const toml::Value& fv) {
    return toml::assign(out.bindings, read_keyboard_bindings(fv));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config
