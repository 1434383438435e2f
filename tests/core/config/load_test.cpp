// Loading whole documents: the order of the checks, the obsolete fields, the
// migrations of older schemas, the fixtures of every version, and `load`.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/config/config.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"
#include "support.hpp"

namespace quillfen::core::config {
namespace {

namespace b = binding;
using Form = b::BindingButton::Form;
using Kind = b::ActionKind;

// The path is passed beside the document text and is expected back word for word in the error
// messages, so these table tests need no file at that place.
const std::filesystem::path kPath = "/home/u/.config/quillfen/config.toml";

// Success becomes the text "<ok>", so one table can hold accepted and refused documents and
// compare both with a single string equality.
std::string error_of(std::string_view text) {
  auto r = parse_and_migrate(kPath, text);
  return r ? std::string("<ok>") : r.error().to_string();
}

// Uses EXPECT, not ASSERT, because gtest's fatal assertions need a function returning void. After
// a failure the caller goes on with a default Config, and `device` then reports the missing entry
// as well.
Config migrated(std::string_view text) {
  auto r = parse_and_migrate(kPath, text);
  EXPECT_TRUE(r.has_value()) << text << "\n" << (r ? "" : r.error().to_string());
  return r ? std::move(r->config) : Config{};
}

// Prints only the kind of the action. Two actions of the same kind with different parameters would
// look equal in these tests.
std::string show_action(const b::Action& a) { return std::string(b::name(a.kind())); }

// Tries the plain action first, then the gesture map. A map prints each entry with a trailing
// comma, so `{ Up = 'Copy' }` becomes `{Up:Copy,}` and an empty map becomes `{}`. Expected strings
// must keep that last comma.
std::string show_binding(const b::Binding& binding) {
  if (const b::Action* a = binding.action()) return show_action(*a);
  if (const auto* map = binding.gesture_map()) {
    std::string out = "{";
    for (const auto& [dir, action] : *map) out += fmt::format("{}:{},", b::name(dir), show_action(action));
    return out + "}";
  }
  // Whatever is neither a plain action nor a gesture map lands here, such as `{ short = 'Copy',
  // long = 'Paste' }`. Its two actions are not printed, so the tests see that it survived but not
  // what it holds.
  return "longpress";
}

// The width 6 in the format counts the `0x` prefix, so control id 0xc3 prints as `control:0x00c3`,
// the spelling the documents use. Named buttons index `named_button_keys` by enum value, which
// requires that array to follow the order of `Form`.
std::string button_name(const b::BindingButton& button) {
  if (button.is_control()) return fmt::format("control:{:#06x}", button.cid()->value);
  return std::string(b::named_button_keys[static_cast<std::size_t>(button.form())]);
}

// Entries come out in the table's own iteration order, not the order of the document, so the
// expected strings also pin the ordering of buttons. An empty table gives an empty string.
std::string show_bindings(const b::ButtonBindingTable& t) {
  std::string out;
  for (const auto& [button, binding] : t) out += button_name(button) + "=" + show_binding(binding) + ";";
  return out;
}

// Wraps each bare direction map in a Binding so that `show_binding` renders it; set-aside maps
// therefore read exactly like live ones in the expected strings.
std::string show_disabled(const b::ButtonDirectionTables& t) {
  std::string out;
  for (const auto& [button, map] : t) out += button_name(button) + "=" + show_binding(b::Binding::gestures(map)) + ";";
  return out;
}

// Per-app tables map buttons straight to actions and cannot hold gesture maps, hence the simpler
// rendering.
std::string show_actions(const b::ButtonActionTable& t) {
  std::string out;
  for (const auto& [button, action] : t) out += button_name(button) + "=" + show_action(action) + ";";
  return out;
}

// The result refers into `c`, so the Config has to be a named variable that outlives it; a
// temporary from `migrated` would leave the reference dangling. The static empty entry gives a
// valid reference for a missing key, and the test continues after the recorded failure.
const DeviceEntry& device(const Config& c, std::string_view key) {
  static const DeviceEntry none;
  const auto it = c.devices.find(key);
  EXPECT_NE(it, c.devices.end()) << "no device " << key;
  return it == c.devices.end() ? none : it->second;
}

// The cases pin this sequence: TOML syntax, presence and type of `schema_version`, its supported
// range, the obsolete-field scan, then the typed read. Where a document has several faults, the
// expected text shows which check comes first.
TEST(LoadOrderTest, ChecksRunInTheirOrder) {
  struct Case {
    std::string_view doc;
    std::string want;
  };
  // The three prefixes tell the failing stage apart: parse errors, refused versions and obsolete
  // fields each have their own wording.
  const std::string parse = "could not parse config at " + kPath.string() + ": ";
  const std::string unsupported = "config at " + kPath.string() + " has unsupported schema_version ";
  const std::string obsolete = "config at " + kPath.string() + " uses obsolete field ";
  // Versions 1 to 7 are accepted, with 0 and 8 probing the edges. 4294967295 still fits a u32 and
  // is refused as unsupported, while 4294967296 already fails the type check. Column 18 is where
  // the value starts after the 17 characters of `schema_version = `. `button_bindings` and
  // `gesture_bindings` are obsolete from version 2, `gesture_owner` from version 4.
  const Case cases[] = {
      {"[devices]\n", parse + "missing field `schema_version` at line 1 column 1"},
      {"schema_version = -1",
       parse + "invalid value: integer `-1`, expected u32 for key `schema_version` at line 1 column 18"},
      {"schema_version = '7'",
       parse + "invalid type: string \"7\", expected u32 for key `schema_version` at line 1 column 18"},
      {"schema_version = 4294967296",
       parse + "invalid value: integer `4294967296`, expected u32 for key `schema_version` at line 1 column 18"},
      {"schema_version = 0", unsupported + "0"},
      {"schema_version = 8", unsupported + "8"},
      {"schema_version = 4294967295", unsupported + "4294967295"},
      // An unsupported version wins over every other fault of the document.
      {"schema_version = 8\nbogus = 1\n[devices.mouse]\nbutton_bindings = {}\ndpi = 'x'\n", unsupported + "8"},
      {"schema_version = 2\n[devices.mouse]\nbutton_bindings = {}\n",
       obsolete + "devices.mouse.button_bindings with schema_version 2"},
      {"schema_version = 2\n[devices.mouse]\ngesture_bindings = 5\n",
       obsolete + "devices.mouse.gesture_bindings with schema_version 2"},
      {"schema_version = 3\n[devices.mouse]\ngesture_owner = 'Off'\n", "<ok>"},
      {"schema_version = 4\n[devices.mouse]\ngesture_owner = 'Off'\n",
       obsolete + "devices.mouse.gesture_owner with schema_version 4"},
      {"schema_version = 7\n[devices.'serial:a b']\ngesture_owner = 1\n",
       obsolete + "devices.serial:a b.gesture_owner with schema_version 7"},
      // The obsolete-field scan runs before the typed read.
      {"schema_version = 2\nbogus = 1\n[devices.mouse]\nbutton_bindings = {}\n",
       obsolete + "devices.mouse.button_bindings with schema_version 2"},
      // Devices in byte order of their keys; fields in their fixed order.
      {"schema_version = 5\n[devices.zeta]\nbutton_bindings = {}\n[devices.Alpha]\ngesture_owner = 'Off'\n"
       "gesture_bindings = {}\n",
       obsolete + "devices.Alpha.gesture_bindings with schema_version 5"},
      {"schema_version = 5\n[devices.m]\ngesture_owner = 'Off'\ngesture_bindings = {}\nbutton_bindings = {}\n",
       obsolete + "devices.m.button_bindings with schema_version 5"},
      // Values that are not tables are left to the typed read.
      {"schema_version = 2\ndevices = { a = 'x', b = { button_bindings = {} } }\n",
       obsolete + "devices.b.button_bindings with schema_version 2"},
      {"schema_version = 2\ndevices = { a = 'x' }\n",
       parse + "invalid type: string \"x\", expected struct RawDeviceConfig for key `devices.a` at line 2 column 17"},
      {"schema_version = 1\n[devices.mouse]\nbutton_bindings = { Back = 'Copy' }\n", "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.doc), c.want) << c.doc;

  // A syntax error is a parse error carrying the reader's position; it wins
  // over an unsupported version further down.
  const std::string syntax = error_of("schema_version = 9\nx = = 1\n");
  // Only the prefix and the line number are compared, which leaves the reader free in how it words
  // the syntax error.
  EXPECT_TRUE(syntax.starts_with(parse)) << syntax;
  EXPECT_NE(syntax.find("at line 2"), std::string::npos) << syntax;
}

// A document holding nothing but a current version must equal a default Config. For an old one,
// the config is raised to version 7 while `declared_version` keeps the number found in the text,
// so a caller can still tell that a migration took place.
TEST(LoadOrderTest, DefaultConfigurationAndDeclaredVersion) {
  auto r = parse_and_migrate(kPath, "schema_version = 7\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->config, Config{});
  EXPECT_EQ(r->declared_version, 7U);

  auto old = parse_and_migrate(kPath, "schema_version = 1\n");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->config.schema_version, 7U);
  EXPECT_EQ(old->declared_version, 1U);
}

// `bindings` and `disabled` hold the renderings of `show_bindings` and `show_disabled`; an empty
// string stands for an empty table. `name` labels a failing case.
struct MigrationCase {
  std::string_view name;
  std::string doc;
  std::string bindings;
  std::string disabled;
};

// Before version 4 one button owned gestures. Its map stays live, maps of other buttons move to
// `disabled_gestures`, and the owner field is cleared. An owner lacking a map gets the default
// five-direction one, even if that replaces a plain action. From version 4 on, several buttons may
// keep maps side by side.
TEST(MigrationTest, GestureOwner) {
  // A button whose map is set aside falls back to the map's Click action: `{ Up =
  // 'MissionControl', Click = 'AppExpose' }` leaves `AppExpose`. Without a Click it gets the
  // button's own default, so Forward becomes `MouseForward` and a bare control id becomes `None`.
  // When another button owns the gestures, or the owner is Off, a missing GestureButton entry is
  // filled in with `MissionControl`. Long-press bindings are not gesture maps and stay put.
  const MigrationCase cases[] = {
      {"named owner keeps its map; others set aside",
       "schema_version = 3\n[devices.m]\ngesture_owner = 'DpiToggle'\n[devices.m.bindings]\n"
       "DpiToggle = { Up = 'VolumeUp' }\nGestureButton = { Up = 'MissionControl', Click = 'AppExpose' }\n",
       "DpiToggle={Up:VolumeUp,};GestureButton=AppExpose;", "GestureButton={Up:MissionControl,Click:AppExpose,};"},
      {"owner without a binding gets the default map",
       "schema_version = 3\n[devices.m]\ngesture_owner = 'HapticPanel'\n",
       "GestureButton=MissionControl;HapticPanel={Up:MissionControl,Down:ShowDesktop,Left:PrevTab,Right:NextTab,Click:"
       "AppExpose,};",
       ""},
      {"owner with a plain action gets the default map",
       "schema_version = 2\n[devices.m]\ngesture_owner = 'DpiToggle'\n[devices.m.bindings]\nDpiToggle = 'Copy'\n",
       "DpiToggle={Up:MissionControl,Down:ShowDesktop,Left:PrevTab,Right:NextTab,Click:AppExpose,};GestureButton="
       "MissionControl;",
       ""},
      {"first gesture map is the owner when none is named",
       "schema_version = 3\n[devices.m.bindings]\nBack = { Up = 'Copy' }\nForward = { Up = 'Paste' }\n",
       "Back={Up:Copy,};Forward=MouseForward;GestureButton=MissionControl;", "Forward={Up:Paste,};"},
      {"an unrecognised owner counts as none",
       "schema_version = 3\n[devices.m]\ngesture_owner = 'Sideways'\n[devices.m.bindings]\nBack = { Up = 'Copy' }\n",
       "Back={Up:Copy,};GestureButton=MissionControl;", ""},
      {"gesture button owns by default and gains nothing",
       "schema_version = 3\n[devices.m.bindings]\nForward = 'Copy'\n", "Forward=Copy;", ""},
      {"a plain gesture button means no owner",
       "schema_version = 3\n[devices.m.bindings]\nGestureButton = 'Copy'\nBack = { Down = 'Paste' }\n",
       "Back={Down:Paste,};GestureButton=Copy;", ""},
      {"Off sets every map aside, the gesture button's too",
       "schema_version = 3\n[devices.m]\ngesture_owner = 'Off'\n[devices.m.bindings]\n"
       "GestureButton = { Up = 'MissionControl', Click = 'AppExpose' }\nBack = { Left = 'PrevTab' }\n"
       "'control:0x00c3' = {}\nForward = { short = 'Copy', long = 'Paste' }\n",
       "Back=MouseBack;Forward=longpress;GestureButton=AppExpose;control:0x00c3=None;",
       "Back={Left:PrevTab,};GestureButton={Up:MissionControl,Click:AppExpose,};control:0x00c3={};"},
      {"Off without a gesture button entry binds Mission Control",
       "schema_version = 1\n[devices.m]\ngesture_owner = 'Off'\n", "GestureButton=MissionControl;", ""},
      {"a set-aside map replaces one already disabled",
       "schema_version = 3\n[devices.m]\ngesture_owner = 'Off'\n[devices.m.bindings]\nBack = { Up = 'Copy' }\n"
       "[devices.m.disabled_gestures]\nBack = { Down = 'Paste' }\nForward = { Down = 'Cut' }\n",
       "Back=MouseBack;GestureButton=MissionControl;", "Back={Up:Copy,};Forward={Down:Cut,};"},
      {"version 4 keeps gesture maps as they are",
       "schema_version = 4\n[devices.m.bindings]\nBack = { Up = 'Copy' }\nForward = { Up = 'Paste' }\n",
       "Back={Up:Copy,};Forward={Up:Paste,};", ""},
  };
  // Both tables are checked for each case, since a map that leaves `bindings` has to turn up in
  // `disabled_gestures` and must not be lost.
  for (const MigrationCase& c : cases) {
    const Config config = migrated(c.doc);
    const DeviceEntry& e = device(config, "m");
    EXPECT_EQ(show_bindings(e.bindings), c.bindings) << c.name;
    EXPECT_EQ(show_disabled(e.disabled_gestures), c.disabled) << c.name;
    // The field has to be gone in every case, also for the unrecognised owner 'Sideways' and for
    // the version 4 document that never had one.
    EXPECT_FALSE(e.gesture_owner.has_value()) << c.name;
  }
}

// Before version 7 the wheel's Up meant scroll right and Down scroll left; the migration exchanges
// the two. It acts only when the entries present are that exact pairing, so a table where one
// direction does something else keeps both entries as written.
TEST(MigrationTest, ThumbwheelDirections) {
  struct Case {
    std::string_view name;
    std::string doc;
    std::string bindings;
    std::string per_app;
  };
  // The two halves of the old pairing, combined below with each other or with foreign actions. The
  // swap turns them into Up with `HorizontalScrollLeft` and Down with `HorizontalScrollRight`.
  const std::string up_right = "ThumbwheelScrollUp = 'HorizontalScrollRight'\n";
  const std::string down_left = "ThumbwheelScrollDown = 'HorizontalScrollLeft'\n";
  // Device and per-app tables treat a missing half differently. A device table with one old entry
  // swaps that entry alone. A per-app table takes the missing half from the device: with nothing
  // bound there, the pairing counts as old and both swapped entries are written, but a
  // device-level `VolumeDown` on Down means the app's lone Up entry stays unchanged.
  const Case cases[] = {
      {"old pair swaps", "schema_version = 6\n[devices.m.bindings]\n" + up_right + down_left,
       "ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown=HorizontalScrollRight;", ""},
      {"one old entry alone swaps, the missing one stays missing",
       "schema_version = 6\n[devices.m.bindings]\n" + up_right, "ThumbwheelScrollUp=HorizontalScrollLeft;", ""},
      {"another action beside it stops the swap",
       "schema_version = 6\n[devices.m.bindings]\n" + up_right + "ThumbwheelScrollDown = 'VolumeUp'\n",
       "ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown=VolumeUp;", ""},
      {"a gesture map is not the old pairing",
       "schema_version = 6\n[devices.m.bindings]\n" + up_right + "ThumbwheelScrollDown = { Up = 'Copy' }\n",
       "ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown={Up:Copy,};", ""},
      {"version 7 is never changed", "schema_version = 7\n[devices.m.bindings]\n" + up_right + down_left,
       "ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown=HorizontalScrollLeft;", ""},
      {"per-app table with one old entry gets both",
       "schema_version = 5\n[devices.m.per_app_bindings.app]\n" + up_right, "",
       "app:ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown=HorizontalScrollRight;"},
      {"per-app table with another action stays",
       "schema_version = 5\n[devices.m.per_app_bindings.app]\n" + up_right + "ThumbwheelScrollDown = 'Copy'\n", "",
       "app:ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown=Copy;"},
      {"per-app table leans on the device's current pairing",
       "schema_version = 5\n[devices.m.bindings]\nThumbwheelScrollDown = 'VolumeDown'\n"
       "[devices.m.per_app_bindings.app]\n" +
           up_right,
       "ThumbwheelScrollDown=VolumeDown;", "app:ThumbwheelScrollUp=HorizontalScrollRight;"},
      {"per-app table without thumb-wheel entries is left alone",
       "schema_version = 5\n[devices.m.per_app_bindings.app]\nBack = 'Copy'\n", "", "app:Back=Copy;"},
  };
  for (const Case& c : cases) {
    const Config config = migrated(c.doc);
    const DeviceEntry& e = device(config, "m");
    EXPECT_EQ(show_bindings(e.bindings), c.bindings) << c.name;
    std::string per_app;
    // The app name goes in front of its rendered table, giving for example `app:Back=Copy;`.
    // Devices without per-app tables leave the string empty, so the device-level cases also prove
    // that the migration adds no such table.
    for (const auto& [app, table] : e.per_app_bindings) per_app += app + ":" + show_actions(table);
    EXPECT_EQ(per_app, c.per_app) << c.name;
  }
}

// The oldest schema passes through every later step in one call, so this fixture checks that the
// migrations work together: the legacy tables are folded in first, and the result then goes
// through the gesture and thumb-wheel changes.
TEST(FixtureTest, Version1) {
  const Config c = migrated(test::config::read_fixture("v1.toml"));
  ASSERT_EQ(c.devices.size(), 1U);
  EXPECT_EQ(c.selected_device, "serial:abc");
  EXPECT_FALSE(c.app_settings.launch_at_login);
  const DeviceEntry& e = device(c, "serial:abc");
  EXPECT_EQ(e.links.size(), 1U);
  // Equality with a default LinkConfig means the link carries neither overrides nor capabilities.
  // `at` throws on a missing key, which gtest reports as a failure of this test.
  EXPECT_EQ(e.links.at("direct:046d:c08b"), LinkConfig{});
  EXPECT_EQ(e.dpi, 1600);
  EXPECT_EQ(e.host_switch_targets, std::vector<std::string>{"serial:kb1"});
  // Legacy tables folded, the gesture map kept by its owner, the thumb wheel swapped.
  EXPECT_EQ(show_bindings(e.bindings),
            "Back=Copy;Forward=Paste;ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown="
            "HorizontalScrollRight;GestureButton={Up:VolumeUp,Down:VolumeDown,};");
  EXPECT_TRUE(e.disabled_gestures.empty());
  EXPECT_FALSE(e.gesture_owner.has_value());
}

// The same gesture rules as in the table test above, here on complete files with several devices,
// each of which is migrated by its own owner setting.
TEST(FixtureTest, Versions2And3) {
  const Config v2 = migrated(test::config::read_fixture("v2.toml"));
  const DeviceEntry& m720 = device(v2, "serial:m720");
  // This is the result of gestures being off: the map of the GestureButton is set aside as well.
  // Its Click action `AppExpose` takes over, while Back, whose map has no Click, returns to
  // `MouseBack`.
  EXPECT_EQ(show_bindings(m720.bindings), "Back=MouseBack;Forward=MouseForward;GestureButton=AppExpose;");
  EXPECT_EQ(show_disabled(m720.disabled_gestures),
            "Back={Left:PrevTab,Right:NextTab,};GestureButton={Up:MissionControl,Click:AppExpose,};");

  const Config v3 = migrated(test::config::read_fixture("v3.toml"));
  EXPECT_EQ(show_bindings(device(v3, "serial:mx3").bindings),
            "DpiToggle={Up:VolumeUp,Down:VolumeDown,};GestureButton=AppExpose;");
  EXPECT_EQ(show_disabled(device(v3, "serial:mx3").disabled_gestures),
            "GestureButton={Up:MissionControl,Click:AppExpose,};");
  // The Back map stays live here, and a plain `MissionControl` is filled in for the GestureButton.
  EXPECT_EQ(show_bindings(device(v3, "unit:0a0b0c0d").bindings),
            "Back={Up:Copy,Down:Paste,};GestureButton=MissionControl;");
  EXPECT_EQ(show_bindings(device(v3, "serial:panel").bindings),
            "GestureButton=MissionControl;HapticPanel={Up:MissionControl,Down:ShowDesktop,Left:PrevTab,Right:NextTab,"
            "Click:AppExpose,};");
}

// Entries stored under different route keys but belonging to one device are merged into a single
// entry with several links. Settings that a link can override are kept per link; for others the
// canonical entry wins and the loss is logged.
TEST(FixtureTest, Version4MergesLegacyKeys) {
  // Has to exist before the migration runs, because the merge logs its messages during that call.
  log::ScopedCapture cap;
  const Config c = migrated(test::config::read_fixture("v4.toml"));
  std::vector<std::string> keys;
  for (const auto& [k, e] : c.devices) keys.push_back(k);
  // The device map iterates in byte order of its keys, so the list can be compared directly
  // without sorting.
  EXPECT_EQ(keys, (std::vector<std::string>{"direct:046d:c08b:abc", "serial:x", "serial:y"}));
  EXPECT_EQ(c.selected_device, "serial:x");

  const DeviceEntry& x = device(c, "serial:x");
  EXPECT_EQ(x.dpi, 800);
  EXPECT_EQ(x.custom_name, "Desk mouse");
  EXPECT_EQ(x.dpi_presets, (std::vector<std::uint16_t>{800, 1600}));
  ASSERT_TRUE(x.smartshift.has_value());
  ASSERT_TRUE(x.identity.has_value());
  ASSERT_EQ(x.links.size(), 2U);
  EXPECT_EQ(x.links.at("direct:046d:4082"), LinkConfig{});
  // The device keeps 800 DPI while this link carries 1200 as an override, so neither of the two
  // differing values is lost in the merge.
  const LinkConfig& second = x.links.at("direct:046d:b023");
  EXPECT_EQ(second.overrides.dpi, 1200);
  ASSERT_TRUE(second.capabilities.has_value());
  EXPECT_TRUE(second.capabilities->scroll_inversion);

  const DeviceEntry& y = device(c, "serial:y");
  EXPECT_FALSE(y.invert_scroll);
  // The same holds for a boolean: the device says false and the link overrides it with true, so
  // the override has to be able to tell "true" from "not set".
  EXPECT_EQ(y.links.at("direct:046d:c52b").overrides.invert_scroll, true);
  EXPECT_EQ(y.fn_lock, true);

  // Captured records are looked up by exact message and log target, so rewording a message or
  // moving it to another target makes this lookup come back empty.
  const auto names =
      cap.find("value differs between merged entries; keeping the canonical one", "quillfen_core::config::identity");
  // Asserting the size first keeps `names[0]` in range. The single hit also shows that the DPI
  // difference, kept as a link override, is not reported as a lost value.
  ASSERT_EQ(names.size(), 1U);
  EXPECT_EQ(log::to_text(*names[0].field("field")), "custom_name");
  EXPECT_EQ(log::to_text(*names[0].field("route_key")), "direct:046d:b023");
  const auto lists =
      cap.find("list differs between merged entries; keeping the canonical one", "quillfen_core::config::identity");
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(log::to_text(*lists[0].field("field")), "dpi_presets");
}

// Covers the thumb-wheel change in per-app tables (version 5), a route claimed by two devices
// (version 6), and a current file whose bindings must come through unchanged.
TEST(FixtureTest, Versions5To7) {
  const Config v5 = migrated(test::config::read_fixture("v5.toml"));
  const DeviceEntry& mx3 = device(v5, "serial:mx3");
  EXPECT_EQ(show_actions(mx3.per_app_bindings.at("org.gnome.Nautilus")),
            "ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown=HorizontalScrollRight;");
  // A per-app table that binds Up to `VolumeUp` is not the old pairing, so it keeps its single
  // entry and no Down entry is added.
  EXPECT_EQ(show_actions(mx3.per_app_bindings.at("org.mozilla.firefox")), "ThumbwheelScrollUp=VolumeUp;");

  // Opened only after the version 5 file is migrated, so the count below covers the version 6 file
  // alone.
  log::ScopedCapture cap;
  const Config v6 = migrated(test::config::read_fixture("v6.toml"));
  EXPECT_EQ(show_bindings(device(v6, "serial:a").bindings),
            "ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown=HorizontalScrollRight;");
  EXPECT_EQ(show_bindings(device(v6, "serial:b").bindings),
            "ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown=VolumeUp;");
  // Both devices list slot 1. The first in key order, `serial:a`, keeps the route; `serial:b`
  // loses that link but keeps its own slot 2, and a warning names both owners.
  EXPECT_TRUE(device(v6, "serial:a").links.contains("receiver:abc:slot:1"));
  EXPECT_FALSE(device(v6, "serial:b").links.contains("receiver:abc:slot:1"));
  EXPECT_TRUE(device(v6, "serial:b").links.contains("receiver:abc:slot:2"));
  const auto dup =
      cap.find("route is indexed by multiple devices; keeping the first owner", "quillfen_core::config::identity");
  ASSERT_EQ(dup.size(), 1U);
  EXPECT_EQ(dup[0].level, log::Level::Warn);
  EXPECT_EQ(log::to_text(*dup[0].field("route_key")), "receiver:abc:slot:1");
  EXPECT_EQ(log::to_text(*dup[0].field("owner")), "serial:a");
  EXPECT_EQ(log::to_text(*dup[0].field("duplicate_owner")), "serial:b");

  // The bindings here look exactly like the old pairing. In a version 7 file they are taken at
  // face value, otherwise a current file would be flipped again at each load.
  const Config v7 = migrated(test::config::read_fixture("v7.toml"));
  EXPECT_EQ(v7.selected_device, "direct:046d:c08b:serial:abc");
  EXPECT_EQ(show_bindings(device(v7, "direct:046d:c08b:serial:abc").bindings),
            "ThumbwheelScrollUp=HorizontalScrollRight;ThumbwheelScrollDown=HorizontalScrollLeft;");
}

// One large version 4 file in which merging, link overrides, the thumb-wheel swap and the typed
// read of many sections all take place together, so an interaction between steps shows up here
// even when the small cases pass.
TEST(FixtureTest, LargeRealisticFile) {
  log::ScopedCapture cap;
  // Calls `parse_and_migrate` directly because the `migrated` helper drops `declared_version`,
  // which is checked next.
  auto r = parse_and_migrate(kPath, test::config::read_fixture("large.toml"));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->declared_version, 4U);
  const Config& c = r->config;
  std::vector<std::string> keys;
  for (const auto& [k, e] : c.devices) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"raw:046d:c900:ff43:0202:serial:2231fe0a", "receiver:a0b1c2d3:slot:1",
                                            "serial:4c2a91f0", "serial:9f00aa11", "unit:1a2b3c4d"}));
  EXPECT_EQ(c.selected_device, "serial:4c2a91f0");
  EXPECT_EQ(c.app_settings.mouse_profile_target, MouseProfileTarget::Focused);
  EXPECT_EQ(c.app_settings.vertical_scroll_sensitivity.get(), 20);
  EXPECT_EQ(c.keyboard.bindings.size(), 5U);

  const DeviceEntry& mouse = device(c, "serial:4c2a91f0");
  // `serial:e1e2e3e4` is not among the device keys above: a switch target is kept even when no
  // entry exists for it.
  EXPECT_EQ(mouse.host_switch_targets, (std::vector<std::string>{"serial:9f00aa11", "serial:e1e2e3e4"}));
  EXPECT_EQ(mouse.dpi, 1600);
  EXPECT_FALSE(mouse.invert_scroll);
  EXPECT_EQ(mouse.links.size(), 3U);
  const LinkConfig& usb = mouse.links.at("direct:046d:c548");
  // As in the version 4 fixture, a differing value of a merged entry ends up on its link: the
  // device stays at 1600 DPI and this route uses 2400.
  EXPECT_EQ(usb.overrides.dpi, 2400);
  EXPECT_EQ(usb.overrides.invert_scroll, true);
  EXPECT_FALSE(usb.capabilities.has_value());
  const LinkConfig& bolt = mouse.links.at("direct:046d:b034");
  EXPECT_EQ(bolt, LinkConfig{});
  EXPECT_EQ(mouse.lighting, (Lighting{false, {255, 255, 255}, 100}));
  // The cable entry's extra binding joins; the thumb wheel pairing is swapped.
  EXPECT_EQ(show_action(*mouse.bindings.at(Form::WheelTiltLeft).action()), "HorizontalScrollLeft");
  // `action()` returns null for anything but a plain action, so these dereferences rely on the
  // fixture binding the three buttons to plain actions.
  EXPECT_EQ(show_action(*mouse.bindings.at(Form::ThumbwheelScrollUp).action()), "HorizontalScrollLeft");
  // The merged entries disagree about Back. `BrowserBack` is the canonical entry's choice, and the
  // warning checked at the end of the test names this key.
  EXPECT_EQ(show_action(*mouse.bindings.at(Form::Back).action()), "BrowserBack");
  EXPECT_EQ(show_actions(mouse.per_app_bindings.at("org.mozilla.firefox")),
            "Back=PrevTab;Forward=NextTab;ThumbwheelScrollUp=HorizontalScrollLeft;ThumbwheelScrollDown="
            "HorizontalScrollRight;");
  EXPECT_FALSE(mouse.action_ring.haptics);
  EXPECT_EQ(mouse.action_ring.per_app.size(), 1U);
  // Has to be an ASSERT, since the next line reads through both optionals.
  ASSERT_TRUE(mouse.identity && mouse.identity->model_info);
  EXPECT_FALSE(mouse.identity->model_info->serial_number.has_value());

  const DeviceEntry& light = device(c, "raw:046d:c900:ff43:0202:serial:2231fe0a");
  ASSERT_TRUE(light.light.has_value());
  EXPECT_EQ(light.light->temperature_kelvin, 4500);
  EXPECT_EQ(light.camera_profiles.size(), 2U);
  // Profiles are keyed by name and then by control name; the value is signed, so a negative
  // setting has to survive the load.
  EXPECT_EQ(light.camera_profiles.at("night").at("exposure_absolute"), -4);

  const DeviceEntry& g502 = device(c, "receiver:a0b1c2d3:slot:1");
  EXPECT_EQ(g502.lighting, (Lighting{true, {0x00, 0xff, 0xaa}, 80}));
  EXPECT_EQ(g502.bindings.size(), 5U);

  // Disagreements of the merged mouse entries are reported, never fatal.
  const auto binds =
      cap.find("entry differs between merged entries; keeping the canonical one", "quillfen_core::config::identity");
  // Exactly one record for a differing table entry, and further down one for a differing single
  // value. An added merge rule that logs more would fail here.
  ASSERT_EQ(binds.size(), 1U);
  EXPECT_EQ(log::to_text(*binds[0].field("key")), "Back");
  EXPECT_EQ(log::to_text(*binds[0].field("field")), "bindings");
  EXPECT_EQ(
      cap.find("value differs between merged entries; keeping the canonical one", "quillfen_core::config::identity")
          .size(),
      1U);
}

// No file at all is the normal first start, so `load` succeeds with the defaults where other read
// failures give an error.
TEST(LoadTest, MissingFileGivesDefaults) {
  kit::HomeEnv env;
  auto c = load();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(*c, Config{});
  // Nothing is created.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(env.config_home()) / "quillfen"));
}

// The whole path through `load`: find the file below the config home, read it, then parse and
// migrate as in the tests above.
TEST(LoadTest, ReadsAndMigratesTheFile) {
  kit::HomeEnv env;
  const auto dir = std::filesystem::path(env.config_home()) / "quillfen";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
  // the file closed before `load` opens it.
  std::ofstream(dir / "config.toml") << test::config::read_fixture("v1.toml");
  auto c = load();
  ASSERT_TRUE(c.has_value()) << c.error().to_string();
  EXPECT_EQ(c->schema_version, 7U);
  EXPECT_TRUE(c->devices.contains("serial:abc"));

  // Opening the file for output truncates it, so the version 1 text is gone. The second `load` has
  // to read the disk again for the refusal to appear.
  std::ofstream(dir / "config.toml") << "schema_version = 9\n";
  auto bad = load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(),
            "config at " + (dir / "config.toml").string() + " has unsupported schema_version 9");
}

// Three ways in which something exists at the path but cannot be read as text. They must give a
// Read error and not defaults, because only a missing file counts as an empty configuration.
TEST(LoadTest, ReadFailures) {
  kit::HomeEnv env;
  const auto dir = std::filesystem::path(env.config_home()) / "quillfen";
  const std::string prefix = "could not read config at " + (dir / "config.toml").string() + ": ";
  // Creates `config.toml` itself as a directory, which makes reading it fail with EISDIR, number
  // 21 on Linux.
  std::filesystem::create_directories(dir / "config.toml");
  auto is_dir = load();
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().kind(), ConfigError::Kind::Read);
  EXPECT_EQ(is_dir.error().to_string(), prefix + "Is a directory (os error 21)");

  // `remove` also deletes an empty directory, which clears the name for a regular file.
  std::filesystem::remove(dir / "config.toml");
  // The byte 0xff never occurs in valid UTF-8. The error carries the read prefix, so the encoding
  // is checked before the text reaches the TOML parser.
  std::ofstream(dir / "config.toml") << "schema_version = 7\nselected_device = \"\xff\"\n";
  auto utf8 = load();
  ASSERT_FALSE(utf8.has_value());
  EXPECT_EQ(utf8.error().to_string(), prefix + "stream did not contain valid UTF-8");

  // A file in place of the directory is a read failure too, not a missing file.
  std::filesystem::remove_all(dir);
  // Opening a path below a regular file fails with ENOTDIR, whereas a missing file gives ENOENT.
  // Treating both alike would silently turn this case into default settings.
  std::ofstream(dir.string()) << "x";
  auto notdir = load();
  ASSERT_FALSE(notdir.has_value());
  EXPECT_EQ(notdir.error().kind(), ConfigError::Kind::Read);
}

// A document nested `depth` levels deep under the unknown key `deep`, and
// the column of the level one past the limit (on line 2), where a too deep
// document fails.
struct Nested {
  std::string text;
  // Counted from 1 like the reader's columns; it stays 0 when the document does not go past the
  // limit.
  std::size_t crossing_column = 0;
};

// The three ways in which TOML can nest: dots in a key, dots in a table header, and values inside
// values.
enum class NestForm { DottedKey, TableHeader, InlineValues };

// The key `deep` is level 1, so depth 3 gives `deep.a.a = 1`, `[deep.a.a]` or `deep = [{a = 1}]`.
// The text is built in a loop without recursion, so a depth of 100,000 is no problem for the test
// itself.
Nested nested(NestForm form, std::size_t depth) {
  Nested out;
  std::string body;
  auto level_starts_here = [&](std::size_t level) {
    if (level == toml::kMaxNestingDepth + 1) out.crossing_column = body.size() + 1;
  };
  switch (form) {
    case NestForm::DottedKey:
    case NestForm::TableHeader: {
      if (form == NestForm::TableHeader) body += '[';
      body += "deep";
      for (std::size_t level = 2; level <= depth; ++level) {
        body += '.';
        // Must stand between the dot and the key part: the reported column is that of the part
        // itself, not of the dot.
        level_starts_here(level);
        body += 'a';
      }
      body += form == NestForm::TableHeader ? "]\n" : " = 1\n";
      break;
    }
    case NestForm::InlineValues: {
      // Arrays and inline tables in turn; each opens one more level.
      body += "deep = ";
      std::string closers;
      for (std::size_t level = 2; level <= depth; ++level) {
        // Even levels open an array, odd ones an inline table. Here the column is taken after the
        // opening bracket, so it points at the first character inside the level that is too deep.
        if (level % 2 == 0) {
          body += '[';
          level_starts_here(level);
          closers += ']';
        } else {
          body += '{';
          level_starts_here(level);
          body += "a = ";
          closers += '}';
        }
      }
      body += '1';
      // Closers were collected in opening order and are appended in reverse, so the innermost
      // level closes first: `]}` collected becomes `}]` in the text.
      body.append(closers.rbegin(), closers.rend());
      body += '\n';
      break;
    }
  }
  out.text = "schema_version = 7\n" + body;
  return out;
}

// Each form is tried one below the limit, at it, one past it and far past it. The last must be
// refused at the same column as one past, which shows that the reader stops at the crossing and
// does not descend further.
TEST(LoadTest, NestingDepthIsBounded) {
  kit::HomeEnv env;
  const auto dir = std::filesystem::path(env.config_home()) / "quillfen";
  std::filesystem::create_directories(dir);
  constexpr std::size_t kLimit = toml::kMaxNestingDepth;
  const struct {
    NestForm form;
    std::size_t depth;
  } cases[] = {
      {NestForm::DottedKey, kLimit - 1},    {NestForm::DottedKey, kLimit},
      {NestForm::DottedKey, kLimit + 1},    {NestForm::DottedKey, 100'000},
      {NestForm::TableHeader, kLimit - 1},  {NestForm::TableHeader, kLimit},
      {NestForm::TableHeader, kLimit + 1},  {NestForm::TableHeader, 100'000},
      {NestForm::InlineValues, kLimit - 1}, {NestForm::InlineValues, kLimit},
      {NestForm::InlineValues, kLimit + 1}, {NestForm::InlineValues, 100'000},
  };
  for (const auto& c : cases) {
    const Nested doc = nested(c.form, c.depth);
    SCOPED_TRACE(fmt::format("form {} depth {}", static_cast<int>(c.form), c.depth));
    std::ofstream(dir / "config.toml", std::ios::trunc) << doc.text;
    auto r = load();
    // Failure is expected even for the allowed depths, because `deep` is no known key. The error
    // kind is what tells an accepted nesting from a refused one.
    ASSERT_FALSE(r.has_value());
    const auto* parse = r.error().get<ConfigError::Parse>();
    ASSERT_NE(parse, nullptr) << r.error().to_string();
    // An unknown-field error proves that the document got through the parser, since a nesting
    // fault would have shown up earlier as a syntax error.
    if (c.depth <= kLimit) {
      // Parsed as before: the reader reaches the key and refuses it.
      EXPECT_EQ(parse->source.kind, toml::ErrorKind::UnknownField) << parse->source.to_string();
      EXPECT_EQ(parse->source.path_text(), "deep");
      continue;
    }
    EXPECT_EQ(parse->source.kind, toml::ErrorKind::Syntax);
    // The number is written out here while the depths come from `toml::kMaxNestingDepth`, so
    // changing that constant means changing this text too.
    EXPECT_EQ(parse->source.message, "nested deeper than 128 levels");
    ASSERT_TRUE(parse->source.position.has_value());
    EXPECT_EQ(*parse->source.position, (toml::Position{2, static_cast<std::uint32_t>(doc.crossing_column)}));
  }
}

// A home directory could come from HOME or from the user's passwd entry. The child has neither: it
// runs under an unused uid and unsets the variable. Doing this in a forked process leaves the test
// runner's own user and environment untouched.
TEST(LoadTest, NoHomeDirectory) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to become a user without a passwd entry";
  kit::HomeEnv env;  // XDG_CONFIG_HOME stays set: it must not help
  kit::ChildOptions options;
  options.uid = kit::unused_uid();
  kit::Process child = kit::Process::fork(
      [] {
        ::unsetenv("HOME");
        // The outcome travels back as exit code and output, since assertion failures in a forked
        // child are not recorded by the parent. 1 means that `load` succeeded, 2 that it failed
        // with another kind, and 0 that the message was printed.
        auto c = load();
        if (c.has_value()) return 1;
        if (c.error().kind() != ConfigError::Kind::ResolvePath) return 2;
        std::fputs(c.error().to_string().c_str(), stdout);
        return 0;
      },
      options);
  const kit::ChildResult r = child.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  // Compared without a trailing newline, because `fputs` adds none.
  EXPECT_EQ(r.out, "could not resolve config path: could not resolve a home directory for the current user");
  EXPECT_EQ(HomeNotFound{}.debug(), "HomeNotFound");
}

// Builds the errors by hand, which also reaches those that loading does not produce, such as
// failures while writing or serializing. The ResolvePath text is checked in the test before this
// one.
TEST(ConfigErrorTest, DisplayTexts) {
  const std::filesystem::path p = "/c/config.toml";
  toml::Error te;
  // No position is set, so the expected texts end after "bad" without the "at line … column …"
  // part seen in the load tests.
  te.message = "bad";
  const struct {
    ConfigError error;
    std::string want;
  } cases[] = {
      {ConfigError::Read{p, IoError::custom(std::errc::permission_denied, "denied")},
       "could not read config at /c/config.toml: denied"},
      {ConfigError::Parse{p, te}, "could not parse config at /c/config.toml: bad"},
      {ConfigError::ObsoleteField{p, "devices.m.gesture_owner", 4},
       "config at /c/config.toml uses obsolete field devices.m.gesture_owner with schema_version 4"},
      {ConfigError::ChangedOnDisk{p}, "config at /c/config.toml changed on disk; restart Quillfen to reload it"},
      {ConfigError::Write{p, IoError::custom(std::errc::io_error, "disk")},
       "could not write config at /c/config.toml: disk"},
      {ConfigError::Serialize{"oops"}, "could not serialize config: oops"},
      {ConfigError::PreserveFormatting{p, te}, "could not preserve config formatting at /c/config.toml: bad"},
      {ConfigError::UnsupportedSchemaVersion{p, 0}, "config at /c/config.toml has unsupported schema_version 0"},
  };
  // Most of these texts name the path; `Serialize` has none, as it concerns the configuration in
  // memory and not a file.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.want);
}

}  // namespace
}  // namespace quillfen::core::config
