/*
 * Derives a lower-case key from the last component of a path, so one executable gets the same key
 * whatever its folder or letter case.
 */
#include "core/binding/app_key.hpp"

#include "core/text.hpp"

namespace quillfen::core::binding {

std::optional<std::string> exe_app_key(std::string_view app_id) {
  const std::size_t sep = app_id.find_last_of("/\\");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view file = app_id.substr(sep + 1);
  if (file == "..") return std::nullopt;
  const std::size_t dot = file.rfind('.');
  // A dot at index 0, as in ".exe", leaves no stem and gives no key.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!text::eq_ignore_ascii_case(file.substr(dot + 1), "exe")) return std::nullopt;
  return "exe:" + text::to_ascii_lower(file);
}

}  // namespace quillfen::core::binding
