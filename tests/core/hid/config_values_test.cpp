// The configuration readers of DPI and SmartShift values, fed real TOML.
#include <gtest/gtest.h>

#include "core/hid/dpi.hpp"
#include "core/hid/smartshift.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core {
namespace {

namespace ss = hid::smartshift;

// Reads `key` of a one-line document with `read`: the value's text form
// (through `show`) or "error: <message>".
template <class Read, class Show>
std::string read_key(std::string_view doc_text, std::string_view key, Read read, Show show) {
  // Problems with the fixture give "parse: ..." or "absent", never the "error: " prefix of a
  // failed reader. A mistyped document therefore cannot satisfy a case that expects an error.
  auto doc = toml::Document::parse(doc_text);
  if (!doc) return "parse: " + doc.error().to_string();
  auto v = doc->root().find(key);
  if (!v) return "absent";
  auto r = read(*v);
  if (!r) return "error: " + r.error().message;
  return show(*r);
}

// The comma goes before each element except the first, so two presets print as "[1600,800]" and an
// empty list as "[]".
std::string show_list(const std::vector<std::uint16_t>& l) {
  std::string out = "[";
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "," : "") + std::to_string(l[i]);
  return out + "]";
}

// The number is read as a u32 first and narrowed to 16 bits afterwards, and the two steps have
// different messages. 65536 up to 4294967295 get the DPI range message, while 4294967296 and -1
// already fail as a u32. Zero is accepted. Both readers run on each case because they must agree
// on values and on error text.
TEST(DpiConfig, SingleValue) {
  struct Case {
    std::string_view doc;
    std::string want;
  };
  const Case cases[] = {
      {"dpi = 65535", "65535"},
      {"dpi = 0", "0"},
      {"dpi = 800", "800"},
      {"dpi = 65536", "error: DPI must fit the HID++ 16-bit range, got 65536"},
      {"dpi = 4294967295", "error: DPI must fit the HID++ 16-bit range, got 4294967295"},
      {"dpi = 4294967296", "error: invalid value: integer `4294967296`, expected u32"},
      {"dpi = -1", "error: invalid value: integer `-1`, expected u32"},
      {"dpi = 800.0", "error: invalid type: floating point `800.0`, expected u32"},
      {"dpi = \"800\"", "error: invalid type: string \"800\", expected u32"},
  };
  // No case expects "none", so a reader that turned a present number into an empty optional would
  // fail the comparison.
  auto show = [](const std::optional<std::uint16_t>& d) { return d ? std::to_string(*d) : "none"; };
  for (const auto& c : cases) {
    EXPECT_EQ(read_key(c.doc, "dpi", hid::dpi::deserialize_optional_dpi, show), c.want) << c.doc;
    EXPECT_EQ(read_key(c.doc, "dpi", hid::dpi::deserialize_buffered_dpi, show), c.want) << c.doc;
  }
}

TEST(DpiConfig, RangeErrorCarriesPositionAndKey) {
  auto doc = toml::Document::parse("[d]\ndpi_presets = [800, 70000, 90000]\n");
  ASSERT_TRUE(doc.has_value());
  auto v = doc->root().find("d")->find("dpi_presets");
  ASSERT_TRUE(v.has_value());
  auto r = hid::dpi::deserialize_dpi_list(*v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "DPI must fit the HID++ 16-bit range, got 70000");
  ASSERT_TRUE(r.error().position.has_value());
  EXPECT_EQ(r.error().position->line, 2U);
  EXPECT_EQ(r.error().path_text(), "d.dpi_presets[1]");
}

// Presets keep their order and duplicates, and one bad element fails the list instead of being
// dropped. An empty list is valid. As with the single value, both readers have to give the same
// result.
TEST(DpiConfig, PresetList) {
  struct Case {
    std::string_view doc;
    std::string want;
  };
  const Case cases[] = {
      {"dpi_presets = [1600, 800, 800]", "[1600,800,800]"},
      {"dpi_presets = []", "[]"},
      {"dpi_presets = [800, 70000, 90000]", "error: DPI must fit the HID++ 16-bit range, got 70000"},
      {"dpi_presets = [800, -5]", "error: invalid value: integer `-5`, expected u32"},
      {"dpi_presets = 800", "error: invalid type: integer `800`, expected a sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_key(c.doc, "dpi_presets", hid::dpi::deserialize_dpi_list, show_list), c.want) << c.doc;
    EXPECT_EQ(read_key(c.doc, "dpi_presets", hid::dpi::deserialize_dpi_presets, show_list), c.want) << c.doc;
  }
}

// Two numbers have a special meaning: auto_disengage 255 becomes Permanent and tunable_torque 0
// becomes None. The values next to them, 254 and 1, are tested to show where the ordinary range
// resumes. A table may list its keys in any order, while an array is read as mode, auto_disengage,
// tunable_torque and ignores what follows.
TEST(SmartShiftConfig, Forms) {
  struct Case {
    std::string_view doc;
    std::string want;
  };
  const Case cases[] = {
      {"s = { mode = \"ratchet\", auto_disengage = 255, tunable_torque = 0 }",
       "SmartShift { mode: Ratchet, auto_disengage: Permanent, tunable_torque: None }"},
      {"s = { tunable_torque = 50, auto_disengage = 30, mode = \"free\" }",
       "SmartShift { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(30)), tunable_torque: "
       "Some(TunableTorque(50)) }"},
      {"s = [\"free\", 30, 50]",
       "SmartShift { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(30)), tunable_torque: "
       "Some(TunableTorque(50)) }"},
      {"s = [\"free\", 30, 50, \"extra\"]",
       "SmartShift { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(30)), tunable_torque: "
       "Some(TunableTorque(50)) }"},
      {"s = { mode = { ratchet = {} }, auto_disengage = 8, tunable_torque = 1 }",
       "SmartShift { mode: Ratchet, auto_disengage: Threshold(SmartShiftThreshold(8)), tunable_torque: "
       "Some(TunableTorque(1)) }"},
      {"s = { mode = \"free\", auto_disengage = 254, tunable_torque = 255 }",
       "SmartShift { mode: Free, auto_disengage: Threshold(SmartShiftThreshold(254)), tunable_torque: "
       "Some(TunableTorque(255)) }"},
  };
  // The debug text names the alternative that was chosen, so Permanent and a threshold holding 255
  // could not pass for each other.
  auto show = [](const ss::SmartShift& s) { return ss::debug(s); };
  // Buffered content (a table read through an untagged form) takes the same forms.
  auto buffered = [](const toml::Value& v) { return ss::read_smartshift(v.as_buffered()); };
  for (const auto& c : cases) {
    EXPECT_EQ(read_key(c.doc, "s", ss::read_smartshift, show), c.want) << c.doc;
    EXPECT_EQ(read_key(c.doc, "s", buffered, show), c.want) << "buffered " << c.doc;
  }
}

// Unlike the settings records, SmartShift has no defaults: a table without tunable_torque and an
// array of two elements are both errors.
TEST(SmartShiftConfig, Errors) {
  struct Case {
    std::string_view doc;
    toml::ErrorKind kind;
    std::string message;  // empty: only the kind is checked
  };
  using K = toml::ErrorKind;
  // The auto_disengage number passes three checks in turn. 256 does not fit the integer type, 0 is
  // below the threshold type's minimum of 1, and 7 is a valid threshold but below the 8 that this
  // setting requires. For a mode written as a table, the payload must be an empty table or array,
  // so { free = 1 } and { free = [1] } fail even though the variant name is right.
  const Case cases[] = {
      {"s = { mode = \"free\", auto_disengage = 7, tunable_torque = 0 }", K::Custom,
       "SmartShift auto_disengage must be between 8 and 255, got 7"},
      {"s = { mode = \"free\", auto_disengage = 0, tunable_torque = 0 }", K::Custom,
       "SmartShiftThreshold is too small. The value must be greater or equal to 1."},
      {"s = { mode = \"free\", auto_disengage = 256, tunable_torque = 0 }", K::InvalidValue, ""},
      {"s = { mode = \"free\", auto_disengage = 30, tunable_torque = -1 }", K::InvalidValue, ""},
      {"s = { mode = \"free\", auto_disengage = 30 }", K::MissingField, "missing field `tunable_torque`"},
      {"s = { mode = \"free\", auto_disengage = 30, tunable_torque = 0, speed = 1 }", K::UnknownField,
       "unknown field `speed`, expected one of `mode`, `auto_disengage`, `tunable_torque`"},
      {"s = { mode = \"Free\", auto_disengage = 30, tunable_torque = 0 }", K::UnknownVariant,
       "unknown variant `Free`, expected `free` or `ratchet`"},
      {"s = { mode = 1, auto_disengage = 30, tunable_torque = 0 }", K::Custom, "wanted string or table"},
      {"s = [\"free\", 30]", K::InvalidLength, "invalid length 2, expected struct SmartShift with 3 elements"},
      {"s = \"free\"", K::InvalidType, "invalid type: string \"free\", expected struct SmartShift"},
      {"s = 5", K::InvalidType, "invalid type: integer `5`, expected struct SmartShift"},
      {"s = true", K::InvalidType, "invalid type: boolean `true`, expected struct SmartShift"},
      {"s = 1979-05-27T07:32:00Z", K::UnknownField, ""},
      {"s = { mode = { free = 1 }, auto_disengage = 30, tunable_torque = 0 }", K::Custom,
       "expected table, found integer"},
      {"s = { mode = { free = [1] }, auto_disengage = 30, tunable_torque = 0 }", K::Custom, "expected empty array"},
      {"s = { mode = {}, auto_disengage = 30, tunable_torque = 0 }", K::Custom,
       "wanted exactly 1 element, found 0 elements"},
      {"s = { mode = { fast = {} }, auto_disengage = 30, tunable_torque = 0 }", K::UnknownVariant,
       "unknown variant `fast`, expected `free` or `ratchet`"},
  };
  for (const auto& c : cases) {
    auto doc = toml::Document::parse(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    // The lookup result is a temporary, so the value is copied out of it to be read twice,
    // directly and in buffered form.
    const toml::Value v = *doc->root().find("s");
    auto r = ss::read_smartshift(v);
    ASSERT_FALSE(r.has_value()) << c.doc;
    EXPECT_EQ(r.error().kind, c.kind) << c.doc << ": " << r.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message, c.message) << c.doc;
    }
    // The position is required for the Custom kind too, so errors raised by range checks must be
    // tied to their place in the document.
    EXPECT_TRUE(r.error().position.has_value()) << c.doc;
    // The same error from buffered content.
    auto b = ss::read_smartshift(v.as_buffered());
    ASSERT_FALSE(b.has_value()) << c.doc;
    // Compares the complete text and not just the message, so buffering a value must not lose the
    // details that locate the error.
    EXPECT_EQ(b.error().to_string(), r.error().to_string());
  }
}

}  // namespace
}  // namespace quillfen::core
