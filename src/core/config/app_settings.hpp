// The `app_settings` table: settings of the application as a whole, and the
// two validated sensitivities (the thumb-wheel one is also a device key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/toml/toml.hpp"

namespace quillfen::core::config {

// A sensitivity 1..=100, obtainable only through `try_new`.
template <class Tag>
class Sensitivity {
 public:
  static constexpr std::uint8_t MIN = 1;
  static constexpr std::uint8_t MAX = 100;
  static constexpr std::string_view type_name = Tag::name;

  enum class Error : std::uint8_t { TooSmall = 0, TooBig = 1 };

  static std::expected<Sensitivity, Error> try_new(std::uint8_t value) noexcept {
    if (value < MIN) return std::unexpected(Error::TooSmall);
    if (value > MAX) return std::unexpected(Error::TooBig);
    return Sensitivity(value);
  }

  std::uint8_t get() const noexcept { return value_; }
  bool operator==(const Sensitivity&) const = default;

 private:
  explicit Sensitivity(std::uint8_t v) noexcept : value_(v) {}
  std::uint8_t value_;
};

struct VerticalScrollSensitivityTag {
  static constexpr std::string_view name = "VerticalScrollSensitivity";
};
struct ThumbwheelSensitivityTag {
  static constexpr std::string_view name = "ThumbwheelSensitivity";
};
using VerticalScrollSensitivity = Sensitivity<VerticalScrollSensitivityTag>;
using ThumbwheelSensitivity = Sensitivity<ThumbwheelSensitivityTag>;
using VerticalScrollSensitivityError = VerticalScrollSensitivity::Error;
using ThumbwheelSensitivityError = ThumbwheelSensitivity::Error;

// "{Type} is too small. The value must be greater or equal to 1." and
// "{Type} is too big. The value must be less or equal to 100."
std::string to_string(VerticalScrollSensitivityError e);
std::string to_string(ThumbwheelSensitivityError e);

// An integer 0..=255, then the range check; a failed check reads
// "{message} Expected valid {Type}".
std::expected<VerticalScrollSensitivity, toml::Error> read_vertical_scroll_sensitivity(const toml::Value& v);
std::expected<ThumbwheelSensitivity, toml::Error> read_thumbwheel_sensitivity(const toml::Value& v);

enum class AppIcon : std::uint8_t { Quillfen = 0, Prism = 1 };
enum class AssetSource : std::uint8_t { Automatic = 0, Quillfen = 1, Cloudflare = 2, Fastly = 3 };
enum class Appearance : std::uint8_t { System = 0, Light = 1, Dark = 2 };
enum class UiScale : std::uint8_t { Small = 0, Normal = 1, Large = 2, ExtraLarge = 3 };
enum class DeviceViewMode : std::uint8_t { Grid = 0, List = 1, Carousel = 2 };
enum class MouseProfileTarget : std::uint8_t { Pointer = 0, Focused = 1 };

inline constexpr std::array<std::string_view, 2> app_icon_names{"quillfen", "prism"};
inline constexpr std::array<std::string_view, 4> asset_source_names{"automatic", "quillfen", "cloudflare", "fastly"};
inline constexpr std::array<std::string_view, 3> appearance_names{"system", "light", "dark"};
inline constexpr std::array<std::string_view, 4> ui_scale_names{"small", "normal", "large", "extra_large"};
inline constexpr std::array<std::string_view, 3> device_view_mode_names{"grid", "list", "carousel"};
inline constexpr std::array<std::string_view, 2> mouse_profile_target_names{"pointer", "focused"};

struct AppSettings {
  bool launch_at_login = true;
  bool check_for_updates = false;
  bool auto_install_updates = false;
  bool update_prompt_seen = false;
  bool show_in_menu_bar = true;
  bool capture_mouse_events = true;
  bool smooth_scroll = false;
  VerticalScrollSensitivity vertical_scroll_sensitivity = *VerticalScrollSensitivity::try_new(14);
  AppIcon app_icon = AppIcon::Quillfen;
  bool auto_download_assets = true;
  AssetSource asset_source = AssetSource::Automatic;
  std::optional<std::string> language;
  ThumbwheelSensitivity thumbwheel_sensitivity = *ThumbwheelSensitivity::try_new(14);
  Appearance appearance = Appearance::System;
  UiScale ui_scale = UiScale::Normal;
  DeviceViewMode device_view_mode = DeviceViewMode::Grid;
  std::optional<std::string> theme_light;
  std::optional<std::string> theme_dark;
  std::optional<std::uint8_t> ui_radius;
  MouseProfileTarget mouse_profile_target = MouseProfileTarget::Pointer;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;

  // A table of the twenty keys, or an array of their values in key order
  // ("struct AppSettings").
  static std::expected<AppSettings, toml::Error> deserialize(const toml::Value& v);
};

}  // namespace quillfen::core::config
