// The device table (table and array forms, legacy folding), the binding
// tables of a device, the keyboard table and the whole document reader.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "support.hpp"

namespace quillfen::core::config {
namespace {

using test::config::full_error;
using test::config::outcome;
namespace b = binding;
using Form = b::BindingButton::Form;
using Kind = b::ActionKind;

// One document and the text expected from reading it. The expected text is an owning string
// because some rows build it by concatenation, and a view of such a temporary would dangle.
struct TableCase {
  std::string_view doc;
  std::string want;
};

// Reads a device in the two steps the tests need together: the raw table is taken as written, then
// from_raw turns it into an entry and folds the legacy tables in. An error from the first step is
// passed on unchanged. The tests hand this function to outcome and full_error as the reader to
// run.
std::expected<DeviceEntry, toml::Error> read_entry(const toml::Value& v) {
  auto raw = RawDeviceConfig::deserialize(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return DeviceEntry::from_raw(std::move(*raw));
}

// For documents that are expected to read without error. The document must parse and hold the key
// v, since both are dereferenced here.
DeviceEntry entry_of(std::string_view doc) {
  auto d = toml::Document::parse(doc);
  EXPECT_TRUE(d.has_value()) << doc;
  auto e = read_entry(*d->root().find("v"));
  EXPECT_TRUE(e.has_value()) << doc << "\n" << (e ? "" : e.error().to_string());
  // The expectation above does not stop the test, so a failed read yields a default entry and the
  // caller's own checks can still run.
  return e ? std::move(*e) : DeviceEntry{};
}

// Flattens a table into one line that can be compared, in the table's own order. A plain binding
// prints as "Back=Copy;" and a gesture map as "GestureButton={Up:Copy,Click:Paste,};".
std::string show_table(const b::ButtonBindingTable& t) {
  std::string out;
  for (const auto& [button, binding] : t) {
    // The form's number is used as an index, so the list of key names must be in the same order as
    // the Form enumerators.
    out += fmt::format("{}=", b::named_button_keys[static_cast<std::size_t>(button.form())]);
    // A binding has one of three shapes. The first two are told apart by which accessor returns a
    // pointer, and what is left prints as a long press.
    if (const b::Action* a = binding.action()) {
      out += b::name(a->kind());
    } else if (const auto* map = binding.gesture_map()) {
      out += "{";
      for (const auto& [dir, action] : *map) out += fmt::format("{}:{},", b::name(dir), b::name(action.kind()));
      out += "}";
    } else {
      out += "longpress";
    }
    out += ";";
  }
  return out;
}

// The list of known keys that an unknown-key error ends with. The array form of a device takes its
// values in this same order, so it also explains the long array in ArrayFormFollowsKeyOrder.
const std::string kDeviceKeys =
    "one of `gesture_owner`, `identity`, `links`, `bindings`, `disabled_gestures`, `button_bindings`, "
    "`gesture_bindings`, `per_app_bindings`, `action_ring`, `dpi_presets`, `dpi`, `lighting`, `light`, "
    "`smartshift`, `camera_controls`, `camera_profiles`, `camera_profile`, `thumbwheel_sensitivity`, "
    "`invert_scroll`, `scroll_resolution`, `host_switch_targets`, `fn_lock`, `enabled`, `custom_name`";

// A header alone, an empty inline table and an empty array must read alike. Note that enabled
// defaults to true, so leaving the key out does not switch a device off.
TEST(DeviceTableTest, EmptyFormsGiveTheFreshEntry) {
  const DeviceEntry fresh;
  EXPECT_TRUE(fresh.enabled);
  EXPECT_FALSE(fresh.invert_scroll);
  EXPECT_EQ(fresh.action_ring, b::action_ring::ActionRingConfig{});
  EXPECT_FALSE(fresh.has_customisations());
  for (std::string_view doc : {"[v]\n", "v = {}", "v = []"}) EXPECT_EQ(entry_of(doc), fresh) << doc;

  // A one-element array fills just the first key, gesture_owner. Clearing that field again and
  // comparing with the fresh entry proves that nothing else was touched.
  DeviceEntry off = entry_of("v = ['Off']");
  ASSERT_TRUE(off.gesture_owner.has_value());
  EXPECT_TRUE(off.gesture_owner->is_off());
  off.gesture_owner.reset();
  EXPECT_EQ(off, fresh);
}

// Values are matched to keys by position alone, so inserting a key in the middle of the list would
// shift the meaning of stored arrays. The empty tables hold the places of keys this test leaves
// unset.
TEST(DeviceTableTest, ArrayFormFollowsKeyOrder) {
  // 24 values and a 25th that is never read.
  const DeviceEntry e = entry_of(
      "v = ['DpiToggle', { display_name = 'MX', kind = 'mouse' }, { 'direct:046d:c08b' = {} }, { Back = 'Copy' }, "
      "{}, {}, {}, {}, {}, [800, 1600], 1200, {}, {}, { mode = 'free', auto_disengage = 255, tunable_torque = 0 }, "
      "{ zoom = 1 }, {}, 'day', 50, true, 'high', ['serial:kb'], true, false, 'Work mouse', { not = 'read' }]");
  // Fatal, because the next line dereferences both the owner and its button.
  ASSERT_TRUE(e.gesture_owner && e.gesture_owner->button());
  EXPECT_EQ(*e.gesture_owner->button(), b::BindingButton(Form::DpiToggle));
  ASSERT_TRUE(e.identity.has_value());
  EXPECT_EQ(e.identity->display_name, "MX");
  EXPECT_TRUE(e.links.contains("direct:046d:c08b"));
  // The legacy binding tables in this array are empty, so what is seen here comes from the
  // bindings value at the fourth place.
  EXPECT_EQ(show_table(e.bindings), "Back=Copy;");
  EXPECT_EQ(e.dpi_presets, (std::vector<std::uint16_t>{800, 1600}));
  EXPECT_EQ(e.dpi, 1200);
  EXPECT_EQ(e.lighting, Lighting{});
  EXPECT_EQ(e.light, LightSettings{});
  EXPECT_TRUE(e.smartshift.has_value());
  EXPECT_EQ(e.camera_controls, (CameraControls{{"zoom", 1}}));
  EXPECT_EQ(e.camera_profile, "day");
  EXPECT_EQ(e.thumbwheel_sensitivity->get(), 50);
  EXPECT_TRUE(e.invert_scroll);
  EXPECT_EQ(e.scroll_resolution, ScrollResolution::High);
  EXPECT_EQ(e.host_switch_targets, std::vector<std::string>{"serial:kb"});
  EXPECT_EQ(e.fn_lock, true);
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.custom_name, "Work mouse");

  // An array that ends early leaves every later key at its default.
  const DeviceEntry shortened = entry_of("v = ['Off', { display_name = 'MX', kind = 'mouse' }]");
  EXPECT_TRUE(shortened.enabled);
  EXPECT_FALSE(shortened.custom_name.has_value());
}

TEST(DeviceTableTest, KeysAndKinds) {
  // The name is put in quotes so that an empty name differs from an absent one, which prints as a
  // dash. In the same way fn_lock has three states: on, off and unset.
  auto show = [](const DeviceEntry& e) {
    return fmt::format("enabled={} name={} fn={}", e.enabled, e.custom_name ? "'" + *e.custom_name + "'" : "-",
                       e.fn_lock ? (*e.fn_lock ? "on" : "off") : "-");
  };
  // Values are not converted between types, so 1 and 'true' are no booleans, and keys must match
  // in case and punctuation. A date reads as a table with one private key, which is then unknown.
  // With [[v]] the value is an array, so its first table lands on gesture_owner, which wants a
  // string. For thumbwheel_sensitivity, 256 already fails to fit eight bits, while 0 fits and
  // fails the minimum of 1.
  const TableCase cases[] = {
      {"v = { enabled = false }", "enabled=false name=- fn=-"},
      {"v = { custom_name = '' }", "enabled=true name='' fn=-"},
      {"v = { fn_lock = false }", "enabled=true name=- fn=off"},
      {"v = { fn_lock = 'true' }", "error: invalid type: string \"true\", expected a boolean"},
      {"v = { invert_scroll = 1 }", "error: invalid type: integer `1`, expected a boolean"},
      {"v = { Dpi = 800 }", "error: unknown field `Dpi`, expected " + kDeviceKeys},
      {"v = { dpi-presets = [800] }", "error: unknown field `dpi-presets`, expected " + kDeviceKeys},
      {"v = 1979-05-27", "error: unknown field `$__toml_private_datetime`, expected " + kDeviceKeys},
      {"v = 'mouse'", "error: invalid type: string \"mouse\", expected struct RawDeviceConfig"},
      {"v = 3.5", "error: invalid type: floating point `3.5`, expected struct RawDeviceConfig"},
      {"[[v]]\ndpi = 800\n", "error: invalid type: map, expected a string"},
      // The first problem in document order is reported.
      {"v = { dpi = 70000, bogus = 1 }", "error: DPI must fit the HID++ 16-bit range, got 70000"},
      {"v = { bogus = 1, dpi = 70000 }", "error: unknown field `bogus`, expected " + kDeviceKeys},
      {"v = { thumbwheel_sensitivity = 0 }",
       "error: ThumbwheelSensitivity is too small. The value must be greater or equal to 1. Expected valid "
       "ThumbwheelSensitivity"},
      {"v = { thumbwheel_sensitivity = 256 }", "error: invalid value: integer `256`, expected u8"},
      {"v = { scroll_resolution = 'High' }", "error: unknown variant `High`, expected `low` or `high`"},
      {"v = { host_switch_targets = { a = 1 } }", "error: invalid type: map, expected a sequence"},
      {"v = { camera_profile = 5 }", "error: invalid type: integer `5`, expected a string"},
      {"v = { lighting = 'on' }", "error: invalid type: string \"on\", expected struct Lighting"},
      {"v = { links = [] }", "error: invalid type: sequence, expected a map"},
  };
  // outcome compares the bare message here. The two checks below use full_error, which adds the
  // key path and the position.
  for (const TableCase& c : cases) EXPECT_EQ(outcome(c.doc, read_entry, show), c.want) << c.doc;

  // A missing field has no place of its own, so the error points at the header of the table that
  // lacks it.
  EXPECT_EQ(full_error("[v.identity]\ndisplay_name = 'MX'\n", read_entry),
            "missing field `kind` for key `v.identity` at line 1 column 1");
  // The path counts array elements from zero and the position points at the bad element itself:
  // 70000 is element 1 and starts at column 21.
  EXPECT_EQ(full_error("[v]\ndpi_presets = [800, 70000]\n", read_entry),
            "DPI must fit the HID++ 16-bit range, got 70000 for key `v.dpi_presets[1]` at line 2 column 21");
}

// The document gives a serial number and a unit id, yet neither is left in the entry that was
// read. The other model details must come through unchanged, which the remaining checks confirm.
TEST(DeviceTableTest, IdentityLosesSerialAndUnitIdWhenStored) {
  const DeviceEntry e = entry_of(
      "[v.identity]\ndisplay_name = 'MX'\nkind = 'mouse'\n[v.identity.model_info]\nentity_count = 2\n"
      "serial_number = 'ABC'\nunit_id = [1, 2, 3, 4]\nmodel_ids = [1, 2, 3]\nextended_model_id = 9\n"
      "transports = { usb = true, equad = false, btle = true, bluetooth = false }\n");
  ASSERT_TRUE(e.identity && e.identity->model_info);
  const DeviceModelInfo& m = *e.identity->model_info;
  EXPECT_FALSE(m.serial_number.has_value());
  // The unit id is a fixed array and cannot be absent, so its removal shows as four zeros.
  EXPECT_EQ(m.unit_id, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(m.entity_count, 2);
  EXPECT_EQ(m.model_ids, (std::array<std::uint16_t, 3>{1, 2, 3}));
  EXPECT_EQ(m.extended_model_id, 9);
  EXPECT_TRUE(m.transports.usb && m.transports.btle);
}

// Shows which table wins when old and new keys are both present. In the first case Back stays
// Copy, Forward is taken over from the old table, and the old GestureButton entry disappears. The
// old gesture_bindings table becomes the binding of GestureButton, but only if bindings does not
// set that button already, and an empty one adds nothing.
TEST(DeviceTableTest, LegacyTablesFoldIntoBindings) {
  const TableCase cases[] = {
      // A button_bindings entry never replaces a bindings entry; GestureButton is dropped.
      {"v = { bindings = { Back = 'Copy' }, button_bindings = { Back = 'Paste', Forward = 'Undo', "
       "GestureButton = 'Cut' } }",
       "Back=Copy;Forward=Undo;"},
      {"v = { gesture_bindings = { Up = 'Copy', Click = 'Paste' } }", "GestureButton={Up:Copy,Click:Paste,};"},
      {"v = { bindings = { GestureButton = 'Undo' }, gesture_bindings = { Up = 'Copy' } }", "GestureButton=Undo;"},
      {"v = { gesture_bindings = {} }", ""},
      // The duplicate-control rule holds within one table only.
      {"v = { bindings = { Back = 'Copy' }, button_bindings = { Back = 'Paste' } }", "Back=Copy;"},
  };
  auto show = [](const DeviceEntry& e) { return show_table(e.bindings); };
  for (const TableCase& c : cases) EXPECT_EQ(outcome(c.doc, read_entry, show), c.want) << c.doc;
}

TEST(DeviceTableTest, GestureOwnerAndPerAppTables) {
  // A result without an owner prints as "none", which must stay distinct from "Off", an explicit
  // choice to have no owner.
  auto show_owner = [](const std::optional<GestureOwner>& o) -> std::string {
    if (!o) return "none";
    if (o->is_off()) return "Off";
    return std::string(b::named_button_keys[static_cast<std::size_t>(o->button()->form())]);
  };
  // An unknown name is read as no owner and is not an error, so such a value does not make the
  // whole document unreadable. Matching is by exact case, which is why 'off' gives none. A value
  // that is not a string still fails.
  const TableCase owners[] = {
      {"v = 'Off'", "Off"},
      {"v = 'off'", "none"},
      {"v = 'Sideways'", "none"},
      {"v = 'HapticPanel'", "HapticPanel"},
      {"v = 5", "error: invalid type: integer `5`, expected a string"},
  };
  for (const TableCase& c : owners) EXPECT_EQ(outcome(c.doc, read_gesture_owner, show_owner), c.want) << c.doc;

  // Prints the number of bindings per application, which is enough to show the grouping and that
  // applications come out sorted by name.
  auto show_apps = [](const PerAppBindings& p) {
    std::string out;
    for (const auto& [app, table] : p) out += fmt::format("[{}:{}]", app, table.size());
    return out;
  };
  // An empty application name is accepted as a key. In contrast to the gesture owner, an unknown
  // button is an error here. A date passes as the outer map, with its private key taken for an
  // application, and then fails because the value under that key is a string.
  const TableCase apps[] = {
      {"v = { '' = {} }", "[:0]"},
      {"v = { 'b' = { Back = 'Copy' }, 'a' = { Back = 'Paste', Forward = 'Undo' } }", "[a:2][b:1]"},
      {"v = []", "error: invalid type: sequence, expected a map"},
      {"v = { app = [] }", "error: invalid type: sequence, expected a table keyed by button name"},
      {"v = 1979-05-27", "error: invalid type: string \"1979-05-27\", expected a table keyed by button name"},
      {"v = { app = { Sideways = 'Copy' } }", "error: unknown button `Sideways`"},
  };
  for (const TableCase& c : apps) EXPECT_EQ(outcome(c.doc, read_per_app_bindings, show_apps), c.want) << c.doc;
}

TEST(DeviceTableTest, CustomisationTest) {
  // Identity and links do not count as customisations, so a device with nothing else stored is
  // still unmodified.
  EXPECT_FALSE(entry_of("[v.identity]\ndisplay_name = 'x'\nkind = 'mouse'\n[v.links.'direct:046d:c08b']\n")
                   .has_customisations());
  // For several keys it is presence that counts and not content: an empty light table, an empty
  // camera_controls table and an empty name all qualify. The action ring counts once a default
  // slot is filled or an application has an entry, even one without slots.
  const std::string_view customised[] = {
      "v = { enabled = false }",
      "v = { invert_scroll = true }",
      "v = { camera_controls = {} }",
      "v = { light = {} }",
      "v = { custom_name = '' }",
      "v = { dpi_presets = [800] }",
      "v = { gesture_owner = 'Off' }",
      "v = { action_ring = { default = { slots = { Top = { action = 'Copy' } } } } }",
      "v = { action_ring = { per_app = { app = { slots = {} } } } }",
  };
  for (std::string_view doc : customised) EXPECT_TRUE(entry_of(doc).has_customisations()) << doc;
  // Ring switches on their own are not a customisation, as no slot or application entry is set.
  EXPECT_FALSE(entry_of("v = { action_ring = { enabled = true, haptics = true } }").has_customisations());
}

// Shortcut texts are parsed before they become keys, so two spellings of one shortcut collide and
// the later one wins: 'cmd+f1' and 'Command + F1' leave a single entry with Paste. In the array
// form the first element is the bindings table and a second one is ignored. TypeText needs a
// payload, so its bare name is refused.
TEST(KeyboardTableTest, Forms) {
  auto show = [](const KeyboardConfig& k) {
    std::string out;
    for (const auto& [shortcut, action] : k.bindings)
      out += fmt::format("{}/{}={};", shortcut.key_code, shortcut.command, b::name(action.kind()));
    return out;
  };
  auto read = [](const toml::Value& v) { return KeyboardConfig::deserialize(v); };
  // Keys are kept in shortcut order: f1 (no modifier) before cmd+f1.
  const TableCase cases[] = {
      {"[v]\n", ""},
      {"v = { bindings = {} }", ""},
      {"v = []", ""},
      {"v = { bindings = { 'cmd+f1' = 'Copy', 'f1' = 'Paste' } }", "122/false=Paste;122/true=Copy;"},
      {"v = { bindings = { 'cmd+f1' = 'Copy', 'Command + F1' = 'Paste' } }", "122/true=Paste;"},
      {"v = [{ 'f1' = 'Copy' }, { 'f2' = 'Paste' }]", "122/false=Copy;"},
      {"v = { bindings = { 'cmd+f20' = 'Copy' } }", "error: unknown key 'f20'"},
      {"v = { bindings = { 'f1' = 'TypeText' } }", "error: invalid type: unit variant, expected newtype variant"},
      {"v = { shortcuts = {} }", "error: unknown field `shortcuts`, expected `bindings`"},
      {"v = { bindings = 'f1' }", "error: invalid type: string \"f1\", expected a map"},
      {"v = { bindings = ['f1'] }", "error: invalid type: sequence, expected a map"},
      {"v = 'f1'", "error: invalid type: string \"f1\", expected struct KeyboardConfig"},
  };
  for (const TableCase& c : cases) EXPECT_EQ(outcome(c.doc, read, show), c.want) << c.doc;
  // The shortcut parser knows nothing about the document, yet its message must arrive with a path
  // and position. The key contains a plus sign, so it appears in quotes in the path, and the
  // position is that of the key, not of its value.
  EXPECT_EQ(full_error("[v.bindings]\n'cmd+f20' = 'Copy'\n", read),
            "unknown key 'f20' for key `v.bindings.\"cmd+f20\"` at line 2 column 1");
}

TEST(DocumentTest, TopLevelKeys) {
  // Reads from the root of the document and not from a key v, so the shared helpers do not fit.
  // Text that is not valid TOML gives "syntax", which keeps it apart from a valid document that
  // the reader refuses.
  auto read = [](std::string_view doc) -> std::string {
    auto d = toml::Document::parse(doc);
    if (!d) return "syntax";
    auto c = Config::deserialize(d->root());
    // An unset selection prints as a dash and an empty one as nothing, so the two can be told
    // apart.
    return c ? fmt::format("v{} sel={} devices={} kb={}", c->schema_version, c->selected_device.value_or("-"),
                           c->devices.size(), c->keyboard.bindings.size())
             : "error: " + c.error().to_string();
  };
  const std::string top = "one of `schema_version`, `app_settings`, `selected_device`, `devices`, `keyboard`";
  // schema_version is the one key that must be present. selected_device is not checked against the
  // devices, so an empty or unlisted name is accepted. Unknown keys are reported at the key, in
  // column 1, and wrong values at the value, as with column 19 for selected_device. A date under
  // devices passes as a map and fails one level down as a device, while under app_settings its
  // private key is itself the unknown field.
  const TableCase cases[] = {
      {"schema_version = 7", "v7 sel=- devices=0 kb=0"},
      {"schema_version = 7\nselected_device = ''\n[app_settings]\n[devices]\n", "v7 sel= devices=0 kb=0"},
      {"schema_version = 3\nselected_device = 'serial:nowhere'\n[devices.'serial:a']\n[devices.b]\n",
       "v3 sel=serial:nowhere devices=2 kb=0"},
      {"selected_device = 'x'", "error: missing field `schema_version` at line 1 column 1"},
      {"schema_version = 7\nDevices = {}\n",
       "error: unknown field `Devices`, expected " + top + " for key `Devices` at line 2 column 1"},
      {"schema_version = 7\nselected_device = 5\n",
       "error: invalid type: integer `5`, expected a string for key `selected_device` at line 2 column 19"},
      {"schema_version = 7\n[[devices]]\ndpi = 800\n",
       "error: invalid type: sequence, expected a map for key `devices` at line 2 column 1"},
      {"schema_version = 7\ndevices = 5\n",
       "error: invalid type: integer `5`, expected a map for key `devices` at line 2 column 11"},
      {"schema_version = 7\ndevices = 1979-05-27\n",
       "error: invalid type: string \"1979-05-27\", expected struct RawDeviceConfig for key "
       "`devices.\"$__toml_private_datetime\"` at line 2 column 11"},
      {"schema_version = 7\napp_settings = 1979-05-27\n",
       "error: unknown field `$__toml_private_datetime`, expected one of `launch_at_login`, `check_for_updates`, "
       "`auto_install_updates`, `update_prompt_seen`, `show_in_menu_bar`, `capture_mouse_events`, "
       "`smooth_scroll`, `vertical_scroll_sensitivity`, `app_icon`, `auto_download_assets`, `asset_source`, "
       "`language`, `thumbwheel_sensitivity`, `appearance`, `ui_scale`, `device_view_mode`, `theme_light`, "
       "`theme_dark`, `ui_radius`, `mouse_profile_target` for key `app_settings.\"$__toml_private_datetime\"` at line "
       "2 column 16"},
      {"schema_version = 7\napp_settings = 'x'\n",
       "error: invalid type: string \"x\", expected struct AppSettings for key `app_settings` at line 2 column 16"},
      // Of several faults the one nearest the start of the document wins.
      {"schema_version = 7\nbogus = 1\n[app_settings]\nui_radius = 300\n",
       "error: unknown field `bogus`, expected " + top + " for key `bogus` at line 2 column 1"},
      {"schema_version = 7\n[app_settings]\nui_radius = 300\n[other]\n",
       "error: invalid value: integer `300`, expected u8 for key `app_settings.ui_radius` at line 3 column 13"},
  };
  // The full text with path and position is compared, so moving anything within a row's document
  // changes the expected line and column.
  for (const TableCase& c : cases) EXPECT_EQ(read(c.doc), c.want) << c.doc;
}

}  // namespace
}  // namespace quillfen::core::config
