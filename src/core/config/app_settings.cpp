/*
 * Reads the app_settings table into an AppSettings. toml::read_record hands each value to a
 * callback with its field index, and a switch there picks the reader and the member it fills. The
 * small templates cover the recurring shapes: range-checked numbers, enumerations written as
 * names, and optional values. An error from the record read is returned in place of the settings.
 */
#include "core/config/app_settings.hpp"

#include <fmt/format.h>

namespace quillfen::core::config {

namespace {

// Takes the type name and limits from S, so both sensitivities share one wording and a changed
// limit shows up in the message.
template <class S>
std::string sensitivity_text(typename S::Error e) {
  if (e == S::Error::TooSmall) {
    return fmt::format("{} is too small. The value must be greater or equal to {}.", S::type_name, S::MIN);
  }
  return fmt::format("{} is too big. The value must be less or equal to {}.", S::type_name, S::MAX);
}

// Two checks in turn: the value must first read as an 8-bit integer, then pass try_new. A 0 passes
// the first and fails the second, and its message is tied to the value through v.custom.
template <class S>
std::expected<S, toml::Error> read_sensitivity(const toml::Value& v) {
  auto n = toml::read_integer<std::uint8_t>(v);
  if (!n) return std::unexpected(std::move(n.error()));
  auto s = S::try_new(*n);
  if (!s)
    return std::unexpected(v.custom(fmt::format("{} Expected valid {}", sensitivity_text<S>(s.error()), S::type_name)));
  return *s;
}

// The position of the name in the list is cast straight to the enumerator, so names must be in
// enumerator order, numbered from 0: "dark" is at 2 and becomes Appearance::Dark. On failure out
// keeps its old value.
template <class E, std::size_t N>
std::expected<void, toml::Error> read_enum(E& out, const toml::Value& v, const std::array<std::string_view, N>& names) {
  auto i = toml::read_unit_variant(v, names);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<E>(*i);
  return {};
}

// Fills an optional member. It runs only when a value is there to read, so a member left empty
// means that nothing was given for it.
template <class T>
std::expected<void, toml::Error> read_present(std::optional<T>& out, std::expected<T, toml::Error>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// The order matters: settings may also come as an array of values in this order, so moving a name
// changes which member a position fills.
constexpr toml::Field kSettingsFields[] = {
    {"launch_at_login"},
    {"check_for_updates"},
    {"auto_install_updates"},
    {"update_prompt_seen"},
    {"show_in_menu_bar"},
    {"capture_mouse_events"},
    {"smooth_scroll"},
    {"vertical_scroll_sensitivity"},
    {"app_icon"},
    {"auto_download_assets"},
    {"asset_source"},
    {"language"},
    {"thumbwheel_sensitivity"},
    {"appearance"},
    {"ui_scale"},
    {"device_view_mode"},
    {"theme_light"},
    {"theme_dark"},
    {"ui_radius"},
    {"mouse_profile_target"},
};
constexpr toml::Record kSettingsRecord{"struct AppSettings", kSettingsFields};

// Runs at compile time, which lets its result serve as a case label. Cases follow their names when
// the table is reordered, and a name used in two cases does not compile.
consteval std::size_t settings_field(std::string_view key) { return toml::field_index(kSettingsFields, key); }

}  // namespace

// Each sensitivity has its own Error type, so these two are distinct overloads.
std::string to_string(VerticalScrollSensitivityError e) { return sensitivity_text<VerticalScrollSensitivity>(e); }
std::string to_string(ThumbwheelSensitivityError e) { return sensitivity_text<ThumbwheelSensitivity>(e); }

std::expected<VerticalScrollSensitivity, toml::Error> read_vertical_scroll_sensitivity(const toml::Value& v) {
  return read_sensitivity<VerticalScrollSensitivity>(v);
}

std::expected<ThumbwheelSensitivity, toml::Error> read_thumbwheel_sensitivity(const toml::Value& v) {
  return read_sensitivity<ThumbwheelSensitivity>(v);
}

std::expected<AppSettings, toml::Error> AppSettings::deserialize(const toml::Value& v) {
  // Starts from the member defaults, so a field the callback does not set keeps its own, such as
  // 14 for both sensitivities.
  AppSettings out;
  auto done =
      toml::read_record(v, kSettingsRecord, [&](std::size_t field, const toml::Value& fv) -> std::expected<void, toml::Error> {
        switch (field) {
          case settings_field("launch_at_login"): return toml::assign(out.launch_at_login, toml::read_bool(fv));
          case settings_field("check_for_updates"): return toml::assign(out.check_for_updates, toml::read_bool(fv));
          case settings_field("auto_install_updates"):
            return toml::assign(out.auto_install_updates, toml::read_bool(fv));
          case settings_field("update_prompt_seen"): return toml::assign(out.update_prompt_seen, toml::read_bool(fv));
          case settings_field("show_in_menu_bar"): return toml::assign(out.show_in_menu_bar, toml::read_bool(fv));
          case settings_field("capture_mouse_events"):
            return toml::assign(out.capture_mouse_events, toml::read_bool(fv));
          case settings_field("smooth_scroll"): return toml::assign(out.smooth_scroll, toml::read_bool(fv));
          case settings_field("vertical_scroll_sensitivity"):
            return toml::assign(out.vertical_scroll_sensitivity, read_vertical_scroll_sensitivity(fv));
          case settings_field("app_icon"): return read_enum(out.app_icon, fv, app_icon_names);
          case settings_field("auto_download_assets"):
            return toml::assign(out.auto_download_assets, toml::read_bool(fv));
          case settings_field("asset_source"): return read_enum(out.asset_source, fv, asset_source_names);
          case settings_field("language"): return read_present(out.language, toml::read_string(fv));
          case settings_field("thumbwheel_sensitivity"):
            return toml::assign(out.thumbwheel_sensitivity, read_thumbwheel_sensitivity(fv));
          case settings_field("appearance"): return read_enum(out.appearance, fv, appearance_names);
          case settings_field("ui_scale"): return read_enum(out.ui_scale, fv, ui_scale_names);
          case settings_field("device_view_mode"): return read_enum(out.device_view_mode, fv, device_view_mode_names);
          case settings_field("theme_light"): return read_present(out.theme_light, toml::read_string(fv));
          case settings_field("theme_dark"): return read_present(out.theme_dark, toml::read_string(fv));
          case settings_field("ui_radius"): return read_present(out.ui_radius, toml::read_integer<std::uint8_t>(fv));
          case settings_field("mouse_profile_target"):
            return read_enum(out.mouse_profile_target, fv, mouse_profile_target_names);
        }
        // Taken by an index with no case above, as when a name is added to kSettingsFields but not
        // to the switch.
        return toml::unread_field(fv);
      });
  // Members already filled are dropped with out, so a caller gets complete settings or an error.
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config
