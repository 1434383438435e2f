// Readers of a device's identity record and its links.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config/device_identity.hpp"
#include "core/config/link.hpp"
#include "support.hpp"

namespace quillfen::core::config {
namespace {

using test::config::full_error;
using test::config::outcome;

// Runs the readers of identity records, light ranges and link tables over small TOML documents,
// each holding its value under the key `v`. A case pairs a document with one expected string: the
// value as text from a show function, or `error: ` and the exact message. `outcome` takes the
// document, the reader and the show function, so accepted and refused input go through the same
// comparison. Records are tried both as tables, matched by field name, and as arrays, matched by
// position, because the two forms fail with different messages. The show functions print a dash
// for an absent optional, which keeps absent apart from zero or false.
struct RecordCase {
  // A view is enough because the documents in these tables are string literals. A document joined
  // at run time would dangle here, so tests that build theirs keep arrays of std::string instead.
  std::string_view doc;
  // Owned, because some expected texts are joined at run time, such as those that end in kFields.
  std::string want;
};

// Gives one digit per flag, so a single string checks all ten at once. With scroll_inversion,
// thumbwheel and fn_lock set, positions 3, 5 and 9 counted from zero are on, which reads
// 0001010001.
std::string show_caps(const Capabilities& c) {
  // The order is that of the array form and of the field list in the unknown-field message.
  // Changing it here would shift the digits in the expected strings of several tests.
  const bool flags[] = {c.buttons,    c.pointer,         c.lighting,     c.scroll_inversion, c.hires_wheel,
                        c.thumbwheel, c.haptic_feedback, c.haptic_panel, c.dpi_gestures,     c.fn_lock};
  std::string out;
  for (bool f : flags) out += f ? '1' : '0';
  return out;
}

// Takes an optional so that light capabilities can pass their absent ranges straight in. A present
// range reads as minimum, maximum, step and unit, for example 2700..6500/100kelvin.
std::string show_range(const std::optional<LightValueRange>& r) {
  if (!r) return "-";
  // The unit's numeric value is the index into light_unit_names, so that table and the enum must
  // keep the same order.
  return fmt::format("{}..{}/{}{}", r->min(), r->max(), r->step(),
                     light_unit_names[static_cast<std::size_t>(r->unit())]);
}

// Unit id bytes are padded to two hex digits and model ids to four, so 10, 11, 12, 13 reads
// 0a0b0c0d and 1 reads 0001. The entity count and extended model id stay decimal.
std::string show_model(const DeviceModelInfo& m) {
  // The transport flags are turned into int because fmt prints a bool as true or false, and the
  // expected strings use single digits.
  return fmt::format("{} {} {:02x}{:02x}{:02x}{:02x} {}{}{}{} {:04x}:{:04x}:{:04x} {}", m.entity_count,
                     m.serial_number.value_or("-"), m.unit_id[0], m.unit_id[1], m.unit_id[2], m.unit_id[3],
                     int{m.transports.usb}, int{m.transports.equad}, int{m.transports.btle},
                     int{m.transports.bluetooth}, m.model_ids[0], m.model_ids[1], m.model_ids[2], m.extended_model_id);
}

// Only the display name and the kind are required. An empty name is accepted, and a kind may be a
// string or a table with one key holding an empty table.
TEST(IdentityRecordsTest, Identity) {
  // Writes the eight fields in their array order. Light capabilities show only as present or
  // absent here; their contents have a test of their own.
  auto show = [](const DeviceIdentity& i) {
    return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", i.display_name, i.model_info ? show_model(*i.model_info) : "-",
                       i.codename.value_or("-"), name(i.kind), i.capabilities ? show_caps(*i.capabilities) : "-",
                       i.light_capabilities ? "light" : "-", i.driver_id.value_or("-"),
                       i.registry_model_id.value_or("-"));
  };
  // Shared by the two unknown-field cases, so a new field has to be added to this text only once.
  const std::string kFields =
      "one of `display_name`, `model_info`, `codename`, `kind`, `capabilities`, `light_capabilities`, `driver_id`, "
      "`registry_model_id`";
  // The array `['MX']` is refused with length 3, not 1: the model info and codename at positions 1
  // and 2 may be missing, and reading stops at the required kind at position 3. The last case
  // shows that a bare TOML date reaches the reader as a table with one private key, so it fails as
  // an unknown field and not as a wrong type.
  const RecordCase cases[] = {
      {"v = { display_name = 'MX', kind = 'mouse' }", "MX|-|-|mouse|-|-|-|-"},
      {"v = { display_name = '', kind = { keyboard = {} }, codename = 'K', driver_id = 'd', registry_model_id = 'r' }",
       "|-|K|keyboard|-|-|d|r"},
      {"v = { display_name = 'MX', kind = 'mouse', capabilities = { buttons = true, pointer = true, lighting = false, "
       "scroll_inversion = false } }",
       "MX|-|-|mouse|1100000000|-|-|-"},
      {"v = { display_name = 'Litra', kind = 'light', light_capabilities = { power = true } }",
       "Litra|-|-|light|-|light|-|-"},
      // Array form: the fourth element is the kind; later ones may be left off.
      {"v = ['MX', { entity_count = 1, unit_id = [1, 2, 3, 4], transports = [true, false, false, true], "
       "model_ids = [1, 2, 3], extended_model_id = 4 }, 'code', 'mouse']",
       "MX|1 - 01020304 1001 0001:0002:0003 4|code|mouse|-|-|-|-"},
      {"v = ['MX']", "error: invalid length 3, expected struct DeviceIdentity with 8 elements"},
      {"v = { display_name = 'MX' }", "error: missing field `kind`"},
      {"v = { kind = 'mouse' }", "error: missing field `display_name`"},
      {"v = { display_name = 'MX', kind = 'mouse', vendor = 'x' }",
       "error: unknown field `vendor`, expected " + kFields},
      {"v = { display_name = 'MX', kind = 'Mouse' }",
       "error: unknown variant `Mouse`, expected one of `mouse`, `keyboard`, `numpad`, `presenter`, `remote`, "
       "`trackball`, `touchpad`, `tablet`, `gamepad`, `joystick`, `headset`, `camera`, `unknown`, `light`"},
      {"v = { display_name = 'MX', kind = { keyboard = 1 } }", "error: expected table, found integer"},
      {"v = 'MX'", "error: invalid type: string \"MX\", expected struct DeviceIdentity"},
      {"v = 1979-05-27", "error: unknown field `$__toml_private_datetime`, expected " + kFields},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome(c.doc, read_device_identity, show), c.want) << c.doc;
  // Pins the number behind the enumerator. Light is last of the fourteen names in the
  // unknown-variant message, which gives 13 counting from zero; a kind inserted before it would
  // move it.
  EXPECT_EQ(static_cast<int>(DeviceKind::Light), 13);
}

// The first four flags are required and the other six default to false, so both a table and an
// array may stop after scroll_inversion.
TEST(IdentityRecordsTest, Capabilities) {
  // Three array elements fail at position 3, the last required flag, although the message speaks
  // of 10 elements. An eleventh element is ignored, while an unknown name in a table is refused.
  // The integer 1 is not taken as true.
  const RecordCase cases[] = {
      {"v = { buttons = true, pointer = false, lighting = false, scroll_inversion = false }", "1000000000"},
      {"v = { buttons = false, pointer = false, lighting = false, scroll_inversion = true, fn_lock = true, "
       "thumbwheel = true }",
       "0001010001"},
      {"v = [true, false, true, false]", "1010000000"},
      {"v = [true, false, true, false, true, true, true, true, true, true, 'extra']", "1010111111"},
      {"v = [true, false, true]", "error: invalid length 3, expected struct Capabilities with 10 elements"},
      {"v = { buttons = true, lighting = false, scroll_inversion = false }", "error: missing field `pointer`"},
      {"v = { buttons = 1, pointer = true, lighting = true, scroll_inversion = true }",
       "error: invalid type: integer `1`, expected a boolean"},
      {"v = { buttons = true, pointer = true, lighting = true, scroll_inversion = true, rgb = true }",
       "error: unknown field `rgb`, expected one of `buttons`, `pointer`, `lighting`, `scroll_inversion`, "
       "`hires_wheel`, `thumbwheel`, `haptic_feedback`, `haptic_panel`, `dpi_gestures`, `fn_lock`"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome(c.doc, read_capabilities, show_caps), c.want) << c.doc;
}

TEST(IdentityRecordsTest, ModelInfoAndTransports) {
  // Holds every field except serial_number, so the same text with and without that field shows
  // that it is optional. 65535 is the highest model id that fits; 65536 is refused further down.
  const std::string all =
      "entity_count = 3, unit_id = [10, 11, 12, 13], transports = { usb = true, equad = true, "
      "btle = false, bluetooth = false }, model_ids = [0xb023, 0x4082, 65535], "
      "extended_model_id = 255";
  // Several documents lack most fields, yet the error is about the value they do hold: a bad value
  // or an unknown name is reported before missing fields are. A unit id of five numbers keeps the
  // first four, while one of three is refused.
  const std::string docs[] = {
      "v = { " + all + ", serial_number = 'ABC' }",
      "v = { " + all + " }",
      "v = [3, 'ABC', [10, 11, 12, 13, 14], [true, true, false, false], [0xb023, 0x4082, 65535], 255, 'extra']",
      "v = [3, 'ABC', [10, 11, 12, 13], { usb = true, equad = true, btle = false, bluetooth = false }]",
      "v = { entity_count = 256 }",
      "v = { entity_count = -1 }",
      "v = { unit_id = '0a0b0c0d' }",
      "v = { unit_id = [1, 2, 3] }",
      "v = { model_ids = [1, 2, 65536] }",
      "v = { model_ids = [1, -2, 3] }",
      "v = { Unit_Id = [1, 2, 3, 4] }",
      "v = { entity_count = 1, serial_number = 'x', model_ids = [1, 2, 3], transports = [true, true, true, true], "
      "extended_model_id = 1 }",
      "v = 'mx'",
      "v = 1979-05-27",
  };
  // Each text belongs to the document at the same index, so a case must be inserted at the same
  // place in both arrays.
  const std::string wants[] = {
      "3 ABC 0a0b0c0d 1100 b023:4082:ffff 255",
      "3 - 0a0b0c0d 1100 b023:4082:ffff 255",
      "3 ABC 0a0b0c0d 1100 b023:4082:ffff 255",
      "error: invalid length 4, expected struct DeviceModelInfo with 6 elements",
      "error: invalid value: integer `256`, expected u8",
      "error: invalid value: integer `-1`, expected u8",
      "error: invalid type: string \"0a0b0c0d\", expected an array of length 4",
      "error: invalid length 3, expected an array of length 4",
      "error: invalid value: integer `65536`, expected u16",
      "error: invalid value: integer `-2`, expected u16",
      "error: unknown field `Unit_Id`, expected one of `entity_count`, `serial_number`, `unit_id`, `transports`, "
      "`model_ids`, `extended_model_id`",
      "error: missing field `unit_id`",
      "error: invalid type: string \"mx\", expected struct DeviceModelInfo",
      "error: unknown field `$__toml_private_datetime`, expected one of `entity_count`, `serial_number`, "
      "`unit_id`, `transports`, `model_ids`, `extended_model_id`",
  };
  // Stops the build when the two arrays differ in length, since the loop below uses one index for
  // both and would otherwise run past a shorter `wants`.
  static_assert(std::size(docs) == std::size(wants));
  for (std::size_t i = 0; i < std::size(docs); ++i) {
    EXPECT_EQ(outcome(docs[i], read_device_model_info, show_model), wants[i]) << docs[i];
  }

  auto show_t = [](const DeviceTransports& t) {
    return fmt::format("{}{}{}{}", int{t.usb}, int{t.equad}, int{t.btle}, int{t.bluetooth});
  };
  // Unlike the later capability flags, all four transports are required: leaving out btle is an
  // error and not false. Extra array elements are again ignored, while an extra name is refused.
  const RecordCase transports[] = {
      {"v = { usb = false, equad = false, btle = false, bluetooth = false }", "0000"},
      {"v = [false, true, false, true, 'x']", "0101"},
      {"v = { usb = true, equad = true, bluetooth = true }", "error: missing field `btle`"},
      {"v = [true]", "error: invalid length 1, expected struct DeviceTransports with 4 elements"},
      {"v = { usb = true, equad = true, btle = true, bluetooth = true, nfc = true }",
       "error: unknown field `nfc`, expected one of `usb`, `equad`, `btle`, `bluetooth`"},
      {"v = 5", "error: invalid type: integer `5`, expected struct DeviceTransports"},
  };
  for (const RecordCase& c : transports) EXPECT_EQ(outcome(c.doc, read_device_transports, show_t), c.want) << c.doc;
}

// Field types are read first and the rules between fields are checked afterwards: minimum against
// maximum, then a non-zero step, then alignment, then the percent limit.
TEST(IdentityRecordsTest, LightRanges) {
  // Wraps show_range, which takes an optional, so that it can be used on the plain range this
  // reader returns.
  auto show = [](const LightValueRange& r) { return show_range(r); };
  // Alignment is judged on the span, not on the maximum: 0..100 with step 3 leaves 1 over and
  // fails, while 5..5 with step 7 has a span of 0 and passes. The limit of 100 holds for percent
  // only, so 0..200 is fine in lumens. Cases that break several rules at once show which check
  // speaks first; 0..101 percent with step 2 is reported as misaligned, not as too large.
  const RecordCase cases[] = {
      {"v = { min = 0, max = 100, step = 1, unit = 'percent' }", "0..100/1percent"},
      {"v = { min = 5, max = 5, step = 7, unit = 'lumens' }", "5..5/7lumens"},
      {"v = [2700, 6500, 100, { kelvin = {} }]", "2700..6500/100kelvin"},
      {"v = { min = 0, max = 200, step = 1, unit = 'lumens' }", "0..200/1lumens"},
      {"v = { min = 0, max = 100, step = 0, unit = 'percent' }", "error: light range step must be non-zero"},
      {"v = { min = 10, max = 5, step = 1, unit = 'percent' }",
       "error: light range minimum 10 is greater than maximum 5"},
      {"v = { min = 0, max = 100, step = 3, unit = 'percent' }", "error: light range 0..=100 is not aligned to step 3"},
      {"v = { min = 0, max = 200, step = 1, unit = 'percent' }",
       "error: percentage light range 0..=200 exceeds 0..=100"},
      // The checks run in their fixed order.
      {"v = { min = 150, max = 120, step = 0, unit = 'percent' }",
       "error: light range minimum 150 is greater than maximum 120"},
      {"v = { min = 0, max = 101, step = 0, unit = 'percent' }", "error: light range step must be non-zero"},
      {"v = { min = 0, max = 101, step = 2, unit = 'percent' }", "error: light range 0..=101 is not aligned to step 2"},
      {"v = { min = 0, max = 1, step = 1, unit = 'Percent' }",
       "error: unknown variant `Percent`, expected one of `percent`, `lumens`, `kelvin`"},
      {"v = { min = 0, max = 1, step = 1, unit = { kelvin = 1 } }", "error: expected table, found integer"},
      {"v = { min = 0, max = 1, step = 1 }", "error: missing field `unit`"},
      {"v = { min = 0, max = 1, step = 1, unit = 'kelvin', scale = 2 }",
       "error: unknown field `scale`, expected one of `min`, `max`, `step`, `unit`"},
      {"v = [0, 1, 1]", "error: invalid length 3, expected struct RawLightValueRange with 4 elements"},
      {"v = { min = -1, max = 1, step = 1, unit = 'kelvin' }", "error: invalid value: integer `-1`, expected u16"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome(c.doc, read_light_value_range, show), c.want) << c.doc;

  // A refused range names its own key path.
  EXPECT_EQ(full_error("[v.brightness]\nmin = 0\nmax = 100\nstep = 0\nunit = 'percent'\n[v]\npower = true\n",
                       read_light_capabilities),
            "light range step must be non-zero for key `v.brightness` at line 1 column 1");
}

// Power alone is enough in a table: the two ranges are then absent, and color and zones are false.
TEST(IdentityRecordsTest, LightCapabilities) {
  auto show = [](const LightCapabilities& c) {
    return fmt::format("{} {} {} {} {}", c.power, show_range(c.brightness), show_range(c.temperature), c.color,
                       c.zones);
  };
  const std::string lumens = "{ min = 20, max = 250, step = 1, unit = 'lumens' }";
  const std::string kelvin = "{ min = 2700, max = 6500, step = 100, unit = 'kelvin' }";
  // The array form is stricter than the table form. An array must reach the temperature at
  // position 2, so `[true, lumens]` fails with length 2, while color and zones after it may be
  // left off.
  const std::string docs[] = {
      "v = { power = true }",
      "v = { power = true, brightness = " + lumens + ", temperature = " + kelvin + ", zones = true }",
      "v = [true, " + lumens + ", " + kelvin + "]",
      "v = [true, " + lumens + "]",
      "v = { color = true }",
      "v = { power = true, dimming = true }",
      "v = 'yes'",
  };
  const std::string wants[] = {
      "true - - false false",
      "true 20..250/1lumens 2700..6500/100kelvin false true",
      "true 20..250/1lumens 2700..6500/100kelvin false false",
      "error: invalid length 2, expected struct LightCapabilities with 5 elements",
      "error: missing field `power`",
      "error: unknown field `dimming`, expected one of `power`, `brightness`, `temperature`, `color`, `zones`",
      "error: invalid type: string \"yes\", expected struct LightCapabilities",
  };
  // The count comes from `docs`, so `wants` needs an entry for each document in the same order.
  for (std::size_t i = 0; i < std::size(docs); ++i) {
    EXPECT_EQ(outcome(docs[i], read_light_capabilities, show), wants[i]) << docs[i];
  }
}

// A link table maps a route key to what is known about the device over that route: optional
// capabilities and optional overrides.
TEST(LinksTest, LinkTables) {
  auto show = [](const Links& links) {
    std::string out;
    for (const auto& [key, link] : links) {
      // Each override has an unset state that must stay apart from its zero value. A dpi of 0
      // prints 0 and an unset one prints a dash; invert_scroll likewise prints 1, 0 or a dash.
      // Lighting and smartshift are checked for presence only.
      const LinkOverrides& o = link.overrides;
      out += fmt::format("[{} caps={} dpi={} inv={} res={} light={} ss={}]", key,
                         link.capabilities ? show_caps(*link.capabilities) : "-", o.dpi ? std::to_string(*o.dpi) : "-",
                         o.invert_scroll ? (*o.invert_scroll ? "1" : "0") : "-",
                         o.scroll_resolution ? name(*o.scroll_resolution) : "-", o.lighting ? "y" : "-",
                         o.smartshift ? "y" : "-");
    }
    return out;
  };
  // Unknown names are skipped in a link and in its overrides, as `note` and `extra` show, but the
  // nested capabilities still refuse them. In array form a link is capabilities then overrides,
  // and overrides begin with dpi and invert_scroll. The link table itself must be a map, so even
  // an empty array is refused.
  const RecordCase cases[] = {
      {"v = {}", ""},
      {"v = { 'direct:046d:c08b' = {} }", "[direct:046d:c08b caps=- dpi=- inv=- res=- light=- ss=-]"},
      {"v = { x = { note = 'ignored' } }", "[x caps=- dpi=- inv=- res=- light=- ss=-]"},
      // Byte order of keys, whatever the file's order; letter case matters.
      {"v = { 'b' = {}, 'B' = {}, 'a' = {} }",
       "[B caps=- dpi=- inv=- res=- light=- ss=-][a caps=- dpi=- inv=- res=- light=- ss=-][b caps=- dpi=- inv=- "
       "res=- light=- ss=-]"},
      {"v = { r = { overrides = { dpi = 65535, invert_scroll = true, scroll_resolution = 'high', lighting = {}, "
       "smartshift = { mode = 'ratchet', auto_disengage = 255, tunable_torque = 0 }, extra = 'x' } } }",
       "[r caps=- dpi=65535 inv=1 res=high light=y ss=y]"},
      {"v = { r = { overrides = [0, false] } }", "[r caps=- dpi=0 inv=0 res=- light=- ss=-]"},
      {"v = { r = [[true, true, false, false], [800]] }", "[r caps=1100000000 dpi=800 inv=- res=- light=- ss=-]"},
      {"v = { r = { overrides = { dpi = 65536 } } }", "error: invalid value: integer `65536`, expected u16"},
      {"v = { r = { overrides = { invert_scroll = 'true' } } }",
       "error: invalid type: string \"true\", expected a boolean"},
      {"v = { r = { capabilities = { pointer = true, lighting = true, scroll_inversion = true } } }",
       "error: missing field `buttons`"},
      {"v = { r = { capabilities = { buttons = true, pointer = true, lighting = true, scroll_inversion = true, "
       "x = true } } }",
       "error: unknown field `x`, expected one of `buttons`, `pointer`, `lighting`, `scroll_inversion`, "
       "`hires_wheel`, `thumbwheel`, `haptic_feedback`, `haptic_panel`, `dpi_gestures`, `fn_lock`"},
      {"v = []", "error: invalid type: sequence, expected a map"},
      {"v = { r = 'x' }", "error: invalid type: string \"x\", expected struct LinkConfig"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(outcome(c.doc, read_links, show), c.want) << c.doc;

  // The reported path quotes a key that holds colons, and the position is that of the value: in
  // `dpi = 70000` on the second line the number starts at column 7.
  EXPECT_EQ(full_error("[v.'receiver:abc:slot:1'.overrides]\ndpi = 70000\n", read_links),
            "invalid value: integer `70000`, expected u16 for key `v.\"receiver:abc:slot:1\".overrides.dpi` at line 2 "
            "column 7");
}

}  // namespace
}  // namespace quillfen::core::config
