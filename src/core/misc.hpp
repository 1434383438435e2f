// Small utilities of the core model.
#pragma once

#include <string>

namespace quillfen::core::misc {

// A text together with an owned copy of its bytes.
struct StringWithCopy {
  std::string text;
  std::string copy;
};

inline StringWithCopy string_with_copy(std::string text) {
  std::string copy = text;
  return StringWithCopy{std::move(text), std::move(copy)};
}

}  // namespace quillfen::core::misc
