// Readers of the single values and small records of the configuration:
// application settings, lighting, light, scroll, host-switch and camera.
#include "core/config/values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/app_settings.hpp"
#include "core/config/lighting.hpp"
#include "support.hpp"

namespace quillfen::core::config {
namespace {

using test::config::outcome;

// `doc` may be a view because the documents here are string literals, which live for the whole
// run. `want` owns its text because some expected values are joined at run time, such as `base + "
// lang=- ..."` in KeysAndValues.
struct ValueCase {
  std::string_view doc;
  std::string want;
};

std::string show_color(const color::RgbColor& c) { return c.to_hex(); }

// Prints the color through show_color, so a case can be written '#FF8800' and still expect ff8800,
// the normalized form that to_hex gives.
std::string show_lighting(const Lighting& l) {
  return fmt::format("{} {} {}", l.enabled, show_color(l.color), l.brightness);
}

// The two optional fields print as "-" when unset, so an unset temperature cannot be mistaken for
// a number. The empty table therefore gives "true false 100 - -", while temperature_kelvin = 100
// gives "true false 100 100 -".
std::string show_light(const LightSettings& l) {
  return fmt::format("{} {} {} {} {}", l.enabled, l.auto_camera, l.brightness_percent,
                     l.temperature_kelvin ? std::to_string(*l.temperature_kelvin) : "-",
                     l.color ? show_color(*l.color) : "-");
}

// A sensitivity is checked in two stages, and the message tells which one failed. The number must
// first fit a u8, then lie in 1 to 100: 255 passes the first stage and is "too big" in the second,
// while 256 and -1 are stopped at the first and reported as integers that are not a u8. Floats and
// strings are refused by type, so 14.0 is not rounded to 14.
TEST(SensitivityTest, RangeAndMessages) {
  // The lambda is generic because the vertical and thumbwheel readers have separate result types
  // that share only `get()`.
  auto show = [](auto s) { return std::to_string(s.get()); };
  const ValueCase vertical[] = {
      {"v = 1", "1"},
      {"v = 100", "100"},
      {"v = 0",
       "error: VerticalScrollSensitivity is too small. The value must be greater or equal to 1. Expected valid "
       "VerticalScrollSensitivity"},
      {"v = 101",
       "error: VerticalScrollSensitivity is too big. The value must be less or equal to 100. Expected valid "
       "VerticalScrollSensitivity"},
      {"v = 255",
       "error: VerticalScrollSensitivity is too big. The value must be less or equal to 100. Expected valid "
       "VerticalScrollSensitivity"},
      {"v = 256", "error: invalid value: integer `256`, expected u8"},
      {"v = -1", "error: invalid value: integer `-1`, expected u8"},
      {"v = 14.0", "error: invalid type: floating point `14.0`, expected u8"},
      {"v = \"14\"", "error: invalid type: string \"14\", expected u8"},
  };
  for (const ValueCase& c : vertical) EXPECT_EQ(outcome(c.doc, read_vertical_scroll_sensitivity, show), c.want) << c.doc;

  const ValueCase thumb[] = {
      {"v = 1", "1"},
      {"v = 100", "100"},
      {"v = 0",
       "error: ThumbwheelSensitivity is too small. The value must be greater or equal to 1. Expected valid "
       "ThumbwheelSensitivity"},
      {"v = 101",
       "error: ThumbwheelSensitivity is too big. The value must be less or equal to 100. Expected valid "
       "ThumbwheelSensitivity"},
      {"v = 300", "error: invalid value: integer `300`, expected u8"},
  };
  for (const ValueCase& c : thumb) EXPECT_EQ(outcome(c.doc, read_thumbwheel_sensitivity, show), c.want) << c.doc;

  // The bare error text ends after the limit. The readers add "Expected valid
  // VerticalScrollSensitivity" behind it, which is why the cases above expect a longer message
  // than to_string gives here.
  EXPECT_EQ(to_string(VerticalScrollSensitivityError::TooSmall),
            "VerticalScrollSensitivity is too small. The value must be greater or equal to 1.");
  EXPECT_EQ(to_string(ThumbwheelSensitivityError::TooBig),
            "ThumbwheelSensitivity is too big. The value must be less or equal to 100.");
}

// Pins the defaults one by one first, then uses a default-constructed object as the yardstick for
// what the reader fills in. A changed default fails the first block by name, while a reader that
// disagrees with the struct fails the comparisons below.
TEST(AppSettingsTest, DefaultsFromEmptyTableAndShortArray) {
  const AppSettings defaults;
  EXPECT_TRUE(defaults.launch_at_login);
  EXPECT_FALSE(defaults.check_for_updates);
  EXPECT_TRUE(defaults.show_in_menu_bar);
  EXPECT_TRUE(defaults.capture_mouse_events);
  EXPECT_EQ(defaults.vertical_scroll_sensitivity.get(), 14);
  EXPECT_EQ(defaults.thumbwheel_sensitivity.get(), 14);
  EXPECT_EQ(defaults.app_icon, AppIcon::Quillfen);
  EXPECT_EQ(defaults.asset_source, AssetSource::Automatic);
  EXPECT_EQ(defaults.ui_scale, UiScale::Normal);
  EXPECT_EQ(defaults.mouse_profile_target, MouseProfileTarget::Pointer);
  EXPECT_FALSE(defaults.language.has_value());
  EXPECT_FALSE(defaults.ui_radius.has_value());

  // Neither the parse result nor the lookup is checked before it is dereferenced, so a document
  // passed here must be valid TOML and must contain `v`. The settings are compared after `d` has
  // been destroyed, so they must not refer back to the document.
  auto read = [](std::string_view doc) {
    auto d = toml::Document::parse(doc);
    return AppSettings::deserialize(*d->root().find("v"));
  };
  EXPECT_EQ(read("v = {}"), defaults);
  EXPECT_EQ(read("v = []"), defaults);

  // In the array form elements are matched to fields by position and the fields left over keep
  // their defaults. The three values go to launch_at_login, check_for_updates and
  // auto_install_updates, in the order in which the unknown-field message in KeysAndValues lists
  // them. Reordering the fields would change the meaning of such arrays.
  auto three = read("v = [false, true, true]");
  ASSERT_TRUE(three.has_value());
  AppSettings want;
  want.launch_at_login = false;
  want.check_for_updates = true;
  want.auto_install_updates = true;
  EXPECT_EQ(*three, want);
}

// Covers the table form: keys that are set replace the default, the others keep it, and an unknown
// key or a bad value fails the whole read. The long field lists are compared word for word, so
// adding, renaming or moving a setting means updating both of them.
TEST(AppSettingsTest, KeysAndValues) {
  // Each enum value is used as the index into its table of names, so a table must list its names
  // in enum order. A swapped entry would show up here as the wrong word in the expected text.
  auto show = [](const AppSettings& s) {
    return fmt::format("icon={} source={} look={} scale={} view={} target={} lang={} radius={} vss={} tws={}",
                       app_icon_names[static_cast<std::size_t>(s.app_icon)],
                       asset_source_names[static_cast<std::size_t>(s.asset_source)],
                       appearance_names[static_cast<std::size_t>(s.appearance)],
                       ui_scale_names[static_cast<std::size_t>(s.ui_scale)],
                       device_view_mode_names[static_cast<std::size_t>(s.device_view_mode)],
                       mouse_profile_target_names[static_cast<std::size_t>(s.mouse_profile_target)],
                       s.language.value_or("-"), s.ui_radius ? std::to_string(*s.ui_radius) : "-",
                       s.vertical_scroll_sensitivity.get(), s.thumbwheel_sensitivity.get());
  };
  // The leading part shared by the cases that leave the enums at their defaults. The case for
  // 'focused' cuts the last 7 characters, the length of "pointer", and appends its own target, so
  // `base` has to end with exactly that word.
  const std::string base = "icon=quillfen source=automatic look=system scale=normal view=grid target=pointer";
  // An enum may be written as a string or as a table with one key, so { dark = {} } means the same
  // as 'dark', and a second key is an error. Variant names are case-sensitive. A radius of 0 is a
  // set value and prints as 0, not "-". A bare date reaches the reader as a table with one private
  // key, which is why it fails as an unknown field and not as a wrong type.
  const ValueCase cases[] = {
      {"v = { app_icon = 'prism', asset_source = 'quillfen' }",
       "icon=prism source=quillfen look=system scale=normal view=grid target=pointer lang=- radius=- vss=14 tws=14"},
      {"v = { appearance = { dark = {} }, ui_scale = 'extra_large', device_view_mode = 'carousel' }",
       "icon=quillfen source=automatic look=dark scale=extra_large view=carousel target=pointer lang=- radius=- "
       "vss=14 tws=14"},
      {"v = { mouse_profile_target = 'focused', language = '', ui_radius = 0 }",
       base.substr(0, base.size() - 7) + "focused lang= radius=0 vss=14 tws=14"},
      {"v = { ui_radius = 255, vertical_scroll_sensitivity = 100, thumbwheel_sensitivity = 1 }",
       base + " lang=- radius=255 vss=100 tws=1"},
      {"v = { ui_radius = 256 }", "error: invalid value: integer `256`, expected u8"},
      {"v = { appearance = 'Dark' }", "error: unknown variant `Dark`, expected one of `system`, `light`, `dark`"},
      {"v = { appearance = { dark = {}, light = {} } }", "error: wanted exactly 1 element, more than 1 element"},
      {"v = { app_icon = 'automatic' }", "error: unknown variant `automatic`, expected `quillfen` or `prism`"},
      {"v = { launchAtLogin = true }",
       "error: unknown field `launchAtLogin`, expected one of `launch_at_login`, `check_for_updates`, "
       "`auto_install_updates`, `update_prompt_seen`, `show_in_menu_bar`, `capture_mouse_events`, "
       "`smooth_scroll`, `vertical_scroll_sensitivity`, `app_icon`, `auto_download_assets`, `asset_source`, "
       "`language`, `thumbwheel_sensitivity`, `appearance`, `ui_scale`, `device_view_mode`, `theme_light`, "
       "`theme_dark`, `ui_radius`, `mouse_profile_target`"},
      {"v = { smooth_scroll = 1 }", "error: invalid type: integer `1`, expected a boolean"},
      {"v = 'x'", "error: invalid type: string \"x\", expected struct AppSettings"},
      {"v = 1979-05-27",
       "error: unknown field `$__toml_private_datetime`, expected one of `launch_at_login`, `check_for_updates`, "
       "`auto_install_updates`, `update_prompt_seen`, `show_in_menu_bar`, `capture_mouse_events`, "
       "`smooth_scroll`, `vertical_scroll_sensitivity`, `app_icon`, `auto_download_assets`, `asset_source`, "
       "`language`, `thumbwheel_sensitivity`, `appearance`, `ui_scale`, `device_view_mode`, `theme_light`, "
       "`theme_dark`, `ui_radius`, `mouse_profile_target`"},
      {"v = { thumbwheel_sensitivity = 0 }",
       "error: ThumbwheelSensitivity is too small. The value must be greater or equal to 1. Expected valid "
       "ThumbwheelSensitivity"},
  };
  // The document is streamed after each check because all cases share this one line, and the text
  // is what identifies the failing one.
  for (const ValueCase& c : cases) EXPECT_EQ(outcome(c.doc, AppSettings::deserialize, show), c.want) << c.doc;
}

// Lighting drops one leading '#' before it checks the color. '#00ff7f' is accepted, whereas
// '##00ff7f' loses one sign and the message quotes the remaining "#00ff7f". Brightness fails in
// two ways: 101 fits a u8 but is over 100, while 256 does not fit a u8 at all. In the array form
// missing elements take their defaults and surplus ones, like the 7, are ignored.
TEST(LightingTest, LightingRecord) {
  const ValueCase cases[] = {
      {"v = {}", "true ffffff 100"},
      {"v = [false]", "false ffffff 100"},
      {"v = [true, '00ff00', 50, 7]", "true 00ff00 50"},
      {"v = { color = '#00ff7f' }", "true 00ff7f 100"},
      {"v = { color = '#FF8800', brightness = 0 }", "true ff8800 0"},
      {"v = { color = '00ff7F' }", "true 00ff7f 100"},
      {"v = { color = '+12345' }", "true 012345 100"},
      {"v = { color = '00FF7' }", "error: invalid RGB color \"00FF7\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"v = { color = '00FF7FA' }", "error: invalid RGB color \"00FF7FA\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"v = { color = '##00ff7f' }",
       "error: invalid RGB color \"#00ff7f\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"v = { color = 'gg0000' }", "error: invalid RGB color \"gg0000\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"v = { brightness = 101 }", "error: brightness must be between 0 and 100, got 101"},
      {"v = { brightness = 256 }", "error: invalid value: integer `256`, expected u8"},
      {"v = { brightness = -1 }", "error: invalid value: integer `-1`, expected u8"},
      {"v = 'on'", "error: invalid type: string \"on\", expected struct Lighting"},
      {"v = { power = true }", "error: unknown field `power`, expected one of `enabled`, `color`, `brightness`"},
      {"v = 1979-05-27",
       "error: unknown field `$__toml_private_datetime`, expected one of `enabled`, `color`, `brightness`"},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(outcome(c.doc, Lighting::deserialize, show_lighting), c.want) << c.doc;
}

// This record is stricter about color than Lighting: a leading '#' is not removed, so '#00ff7f' is
// an error here. The temperature is limited only by its u16 type, so 100 and 65535 both pass and
// 65536 fails. The brightness key also differs, and Lighting's `brightness` is an unknown field in
// this table.
TEST(LightingTest, LightSettingsRecord) {
  const ValueCase cases[] = {
      {"v = {}", "true false 100 - -"},
      {"v = [false, true, 40, 2700, 'a0b0c0', 'ignored']", "false true 40 2700 a0b0c0"},
      {"v = { temperature_kelvin = 65535 }", "true false 100 65535 -"},
      {"v = { temperature_kelvin = 100 }", "true false 100 100 -"},
      {"v = { temperature_kelvin = 65536 }", "error: invalid value: integer `65536`, expected u16"},
      {"v = { temperature_kelvin = 70000 }", "error: invalid value: integer `70000`, expected u16"},
      {"v = { color = '#00ff7f' }", "error: invalid RGB color \"#00ff7f\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"v = { brightness_percent = 101 }", "error: brightness must be between 0 and 100, got 101"},
      {"v = { brightness = 50 }",
       "error: unknown field `brightness`, expected one of `enabled`, `auto_camera`, `brightness_percent`, "
       "`temperature_kelvin`, `color`"},
      {"v = true", "error: invalid type: boolean `true`, expected struct LightSettings"},
  };
  for (const ValueCase& c : cases) EXPECT_EQ(outcome(c.doc, LightSettings::deserialize, show_light), c.want) << c.doc;
}

// The resolution follows the same string or one-key-table rule as the enums in AppSettings, and an
// empty array serves as the payload just as an empty table does. A value that is neither string
// nor table, such as 1, is refused before any variant name is looked at.
TEST(DeviceValuesTest, ScrollResolutionAndTextList) {
  auto show_res = [](ScrollResolution r) { return std::string(name(r)); };
  const ValueCase res[] = {
      {"v = 'high'", "high"},
      {"v = 'low'", "low"},
      {"v = { high = [] }", "high"},
      {"v = 'High'", "error: unknown variant `High`, expected `low` or `high`"},
      {"v = {}", "error: wanted exactly 1 element, found 0 elements"},
      {"v = { medium = {} }", "error: unknown variant `medium`, expected `low` or `high`"},
      {"v = 1", "error: wanted string or table"},
  };
  for (const ValueCase& c : res) EXPECT_EQ(outcome(c.doc, read_scroll_resolution, show_res), c.want) << c.doc;

  auto show_list = [](const std::vector<std::string>& l) { return fmt::format("[{}]", fmt::join(l, ",")); };
  // The list is kept as written, with its order and duplicates, so 'serial:a' given twice comes
  // back twice. One element of the wrong type fails the whole list instead of being skipped.
  const ValueCase lists[] = {
      {"v = []", "[]"},
      {"v = ['serial:a', 'serial:a', 'unit:0000000a']", "[serial:a,serial:a,unit:0000000a]"},
      {"v = ['serial:a', 1]", "error: invalid type: integer `1`, expected a string"},
      {"v = { a = 'b' }", "error: invalid type: map, expected a sequence"},
  };
  for (const ValueCase& c : lists) EXPECT_EQ(outcome(c.doc, read_text_list, show_list), c.want) << c.doc;
}

// Camera tables accept any key name, so only the values can be wrong. That changes the result for
// a bare date: its private key is taken as a control name and its text then fails as an i32, where
// the fixed-field records report an unknown field.
TEST(DeviceValuesTest, CameraTables) {
  // Prints in the map's own iteration order, which the expected text requires to be sorted by key:
  // zoom is written first in the document but comes out last, after a, b and focus.
  auto show_controls = [](const CameraControls& m) {
    std::string out;
    for (const auto& [k, v] : m) out += fmt::format("{}={};", k, v);
    return "{" + out + "}";
  };
  const ValueCase controls[] = {
      {"v = {}", "{}"},
      {"v = { zoom = -2147483648, focus = 2147483647, b = 1, a = 0 }", "{a=0;b=1;focus=2147483647;zoom=-2147483648;}"},
      {"v = { zoom = 2147483648 }", "error: invalid value: integer `2147483648`, expected i32"},
      {"v = { zoom = 1.5 }", "error: invalid type: floating point `1.5`, expected i32"},
      {"v = { zoom = '1' }", "error: invalid type: string \"1\", expected i32"},
      {"v = [1]", "error: invalid type: sequence, expected a map"},
      {"v = 1979-05-27", "error: invalid type: string \"1979-05-27\", expected i32"},
  };
  for (const ValueCase& c : controls) EXPECT_EQ(outcome(c.doc, read_camera_controls_table, show_controls), c.want) << c.doc;

  auto show_profiles = [&](const CameraProfiles& m) {
    std::string out;
    for (const auto& [k, v] : m) out += k + show_controls(v);
    return out;
  };
  EXPECT_EQ(outcome("v = { b = { x = 3 }, a = {} }", read_camera_profiles_table, show_profiles), "a{}b{x=3;}");
  EXPECT_EQ(test::config::full_error("[v.day]\nx = 'bright'\n", read_camera_profiles_table),
            "invalid type: string \"bright\", expected i32 for key `v.day.x` at line 2 column 5");
  EXPECT_EQ(outcome("v = 'x'", read_camera_profiles_table, show_profiles),
            "error: invalid type: string \"x\", expected a map");
}

}  // namespace
}  // namespace quillfen::core::config
