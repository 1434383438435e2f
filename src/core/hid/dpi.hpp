// DPI values: unsigned 16-bit, read from the configuration and put in
// canonical order for showing and use.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml/toml.hpp"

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

// Configuration readers: `dpi` (an integer that fits u32, then the 16-bit
// range check) and `dpi_presets` (an array of such integers, written order
// and duplicates kept). A present `dpi` is always a value.
std::expected<std::optional<std::uint16_t>, toml::Error> deserialize_optional_dpi(const toml::Value& v);
std::expected<std::vector<std::uint16_t>, toml::Error> deserialize_dpi_list(const toml::Value& v);

// The same readers for a device table read from buffered content: they take
// exactly what the direct readers take.
inline std::expected<std::optional<std::uint16_t>, toml::Error> deserialize_buffered_dpi(const toml::Value& v) {
  return deserialize_optional_dpi(v);
}
inline std::expected<std::vector<std::uint16_t>, toml::Error> deserialize_dpi_presets(const toml::Value& v) {
  return deserialize_dpi_list(v);
}

}  // namespace quillfen::core::hid::dpi
