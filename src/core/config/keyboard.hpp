// The `keyboard` section: keyboard shortcuts bound to actions.
#pragma once

#include <expected>
#include <map>

#include "core/binding/action.hpp"
#include "core/binding/keyboard_shortcut.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

using KeyboardBindings = std::map<binding::KeyboardShortcut, binding::Action>;

struct KeyboardConfig {
  KeyboardBindings bindings;
  friend bool operator==(const KeyboardConfig&, const KeyboardConfig&) = default;

  // A table whose only key is `bindings`, or an array whose first element
  // is the bindings table ("struct KeyboardConfig").
  static std::expected<KeyboardConfig, toml::Error> deserialize(const toml::Value& v);
};

// Shortcut text -> action; a later key naming the same shortcut replaces an
// earlier one.
std::expected<KeyboardBindings, toml::Error> read_keyboard_bindings(const toml::Value& v);

}  // namespace quillfen::core::config
