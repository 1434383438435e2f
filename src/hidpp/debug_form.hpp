// Debug forms of the HID++ error types: `Name`, `Name(payload)` and the
// multi-line `Name(\n    payload,\n)` in which the payload stands on its own
// indented line.
#pragma once

#include <string>
#include <string_view>

namespace quillfen::hidpp::detail {

inline std::string tuple_debug(std::string_view name, std::string_view payload, bool alternate) {
  std::string out(name);
  if (!alternate) {
    out += '(';
    out += payload;
    out += ')';
    return out;
  }
  out += "(\n    ";
  for (char c : payload) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += ",\n)";
  return out;
}

}  // namespace quillfen::hidpp::detail
