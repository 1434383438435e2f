// Debug forms of the HID++ error types: `Name`, `Name(payload)` and the
// multi-line `Name(\n    payload,\n)` in which the payload stands on its own
// indented line; and the one formatter that prints them.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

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

namespace quillfen::hidpp {

// `{}` prints the debug text, `{:#}` the multi-line form, of a T with a
// `debug(bool alternate)` member or a `debug(const T&, bool)` beside it; a T
// with only a one-line `debug(const T&)` prints that for both:
// `template <> struct fmt::formatter<T> : quillfen::hidpp::DebugFormatter<T> {};`
template <class T>
struct DebugFormatter {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    if constexpr (requires { value.debug(alternate); }) {
      return fmt::format_to(ctx.out(), "{}", value.debug(alternate));
    } else if constexpr (requires { debug(value, alternate); }) {
      return fmt::format_to(ctx.out(), "{}", debug(value, alternate));
    } else {
      return fmt::format_to(ctx.out(), "{}", debug(value));
    }
  }
};

}  // namespace quillfen::hidpp
