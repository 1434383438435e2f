/*
 * Narrows DPI numbers to 16 bits and puts preset lists into canonical form.
 */
#include "core/hid/dpi.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillfen::core::hid::dpi {

std::expected<std::uint16_t, std::string> dpi_from_u32(std::uint32_t value) {
  if (value > 0xFFFF) return std::unexpected(fmt::format("DPI must fit the HID++ 16-bit range, got {}", value));
  return static_cast<std::uint16_t>(value);
}

std::expected<std::vector<std::uint16_t>, EmptyDpiList> normalize_presets(std::vector<std::uint16_t> values) {
  if (values.empty()) return std::unexpected(EmptyDpiList{});
  std::sort(values.begin(), values.end());
  // std::unique removes only adjacent repeats, so the sort has to come first: 1600, 800, 1600 ends
  // as 800, 1600.
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace quillfen::core::hid::dpi
