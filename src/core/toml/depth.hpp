// The nesting check that runs before a document is parsed.
#pragma once

#include <optional>
#include <string_view>

#include "core/toml/toml.hpp"

namespace quillfen::core::toml::depth {

// The first key or element nested deeper than `kMaxNestingDepth`, found
// before toml++ sees the text, with a loop and a bounded stack of its own.
// It follows TOML's structure only as far as nesting needs (strings,
// comments, keys, arrays, inline tables) and never rejects anything else:
// text it does not understand is passed over and left to toml++.
std::optional<Position> first_too_deep(std::string_view text);

}  // namespace quillfen::core::toml::depth
