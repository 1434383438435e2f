/*
 * Builds I/O errors from an errno value or from fixed text and renders them, with the fixed text
 * taking precedence.
 */
#include "core/io_error.hpp"

#include <fmt/format.h>

namespace quillfen::core {

IoError IoError::from_errno(int err) { return IoError{std::error_code(err, std::system_category()), {}}; }

IoError IoError::custom(std::errc kind, std::string text) {
  return IoError{std::make_error_code(kind), std::move(text)};
}

std::string IoError::to_string() const {
  if (!message.empty()) return message;
  // Custom errors carry a generic-category code, so one with empty text falls through to the plain
  // message without the "(os error N)" suffix.
  if (code.category() == std::system_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

}  // namespace quillfen::core
