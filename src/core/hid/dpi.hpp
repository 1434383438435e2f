// DPI values: unsigned 16-bit, read from the configuration and put in
// canonical order for showing and use.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::core::hid::dpi {

// A DPI list that came back empty. The device layer wraps it into its own
// `EmptyDpiList` device error.
struct EmptyDpiList {
  static constexpr std::string_view text = "device returned no supported DPI values";
  std::string_view to_string() const noexcept { return text; }
  bool operator==(const EmptyDpiList&) const = default;
};

// "DPI must fit the HID++ 16-bit range, got {}" for 65536 and above.
std::expected<std::uint16_t, std::string> dpi_from_u32(std::uint32_t value);

// Ascending, without duplicates; an empty list is an error.
std::expected<std::vector<std::uint16_t>, EmptyDpiList> normalize_presets(std::vector<std::uint16_t> values);

}  // namespace quillfen::core::hid::dpi
