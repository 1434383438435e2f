// An operating-system I/O error as the core model carries it: an error code
// and, for errors made up by us, a fixed message that replaces the system's
// wording.
#pragma once

#include <string>
#include <system_error>

namespace quillfen::core {

struct IoError {
  std::error_code code;
  std::string message;  // empty: the system's text for `code`

  static IoError from_errno(int err);
  static IoError custom(std::errc kind, std::string text);

  // The message when there is one, else "<system text> (os error N)".
  std::string to_string() const;

  bool operator==(const IoError&) const = default;
};

}  // namespace quillfen::core
