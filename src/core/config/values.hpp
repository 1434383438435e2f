// Single-value keys of a device table: scroll resolution, host-switch
// targets and the camera tables.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/toml/toml.hpp"

namespace quillfen::core::config {

enum class ScrollResolution : std::uint8_t { Low = 0, High = 1 };
inline constexpr std::array<std::string_view, 2> scroll_resolution_names{"low", "high"};
constexpr std::string_view name(ScrollResolution r) noexcept {
  return scroll_resolution_names[static_cast<std::size_t>(r)];
}

// "low" or "high", also in the one-key table form of an enumeration value.
std::expected<ScrollResolution, toml::Error> read_scroll_resolution(const toml::Value& v);

// An array of strings, in order ("a sequence" otherwise).
std::expected<std::vector<std::string>, toml::Error> read_text_list(const toml::Value& v);

// Control name -> signed 32-bit value, names in byte order.
using CameraControls = std::map<std::string, std::int32_t>;
// Profile name -> its control table.
using CameraProfiles = std::map<std::string, CameraControls>;

std::expected<CameraControls, toml::Error> read_camera_controls_table(const toml::Value& v);
std::expected<CameraProfiles, toml::Error> read_camera_profiles_table(const toml::Value& v);

}  // namespace quillfen::core::config
