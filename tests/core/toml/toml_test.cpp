/*
 * Checks the TOML document model and the typed readers against exact values, error texts,
 * positions and paths. Small readers for integers, records, variants, maps and sequences turn a
 * parsed value into text, so success and failure fit the same case table. A table-driven test
 * hands its cases to a runner, which parses the snippet, finds `v`, calls the case's reader and
 * compares either the text or the error's parts. Composite readers call simpler ones and pass the
 * first error up unchanged. Other tests parse a document themselves to check entry order, nesting
 * depth, date-times and full error strings.
 */
#include "core/toml/toml.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

namespace quillfen::core::toml {
namespace {

// Every reader under test renders its result as text, so one table shape
// serves values and errors alike.
using Reader = std::function<std::expected<std::string, Error>(const Value&)>;

// `kind`, `pos` and `path` matter only when `message` is set, because `run` returns before
// comparing them on success.
struct TomlWant {
  std::string value;  // the rendered result when `message` is empty
  std::string message;
  ErrorKind kind = ErrorKind::Custom;
  Position pos;
  // Written as `path_text()` prints it, so array indexes stand in brackets: the second element of
  // `v` is `v[1]`.
  std::string path;
};

// The empty braces leave `message` empty, which is what marks the case as a success. The zero
// `kind` they produce is not compared.
TomlWant ok(std::string v) { return TomlWant{std::move(v), {}, {}, {}, {}}; }
// The message must not be empty, or `run` would take the case as an expected success and compare
// the rendered value instead.
TomlWant fail(ErrorKind kind, std::string message, std::uint32_t line, std::uint32_t column,
          std::string path) {
  return TomlWant{{}, std::move(message), kind, Position{line, column}, std::move(path)};
}

struct TomlCase {
  // A view, not a copy, so the text must outlive the case. The tables here use string literals,
  // which last for the whole program.
  std::string_view doc;  // the value under test is the top-level key `v`
  Reader read;
  TomlWant want;
};

// Parsing must succeed even in cases that expect an error, since those errors come from the reader
// and not from the syntax. A fatal assertion leaves only this helper, so the loop in the calling
// test still goes on to the next case.
void run(const TomlCase& c) {
  // Many cases share one assertion line, so the snippet is added to each failure message to tell
  // which case broke.
  SCOPED_TRACE(std::string(c.doc));
  auto doc = Document::parse(c.doc);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const std::optional<Value> v = doc->root().find("v");
  ASSERT_TRUE(v.has_value());
  const auto got = c.read(*v);
  // The expected message alone chooses the branch. The return below keeps successful cases away
  // from the error checks, where `got.error()` would be read without an error present.
  if (c.want.message.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, c.want.value);
    return;
  }
  ASSERT_FALSE(got.has_value()) << "read as " << *got;
  EXPECT_EQ(got.error().message, c.want.message);
  EXPECT_EQ(got.error().kind, c.want.kind);
  // The position is optional, so it has to be confirmed before the two lines below dereference it.
  ASSERT_TRUE(got.error().position.has_value());
  EXPECT_EQ(got.error().position->line, c.want.pos.line);
  EXPECT_EQ(got.error().position->column, c.want.pos.column);
  EXPECT_EQ(got.error().path_text(), c.want.path);
}

// Each call builds a reader bound to one width, so the same snippet can be tried against several
// limits: 65536 is rejected for `std::uint16_t` yet would fit `std::uint32_t`. fmt prints
// `std::uint8_t` as a number, so 255 renders as `255` and not as a character.
template <class T>
Reader integer() {
  return [](const Value& v) -> std::expected<std::string, Error> {
    auto r = read_integer<T>(v);
    if (!r) return std::unexpected(r.error());
    return fmt::format("{}", *r);
  };
}

const Reader kString = [](const Value& v) -> std::expected<std::string, Error> {
  return read_string(v);
};
// The boolean is spelled out by hand because the case tables compare text, so `v = false` must
// render as `false`.
const Reader kBool = [](const Value& v) -> std::expected<std::string, Error> {
  auto r = read_bool(v);
  if (!r) return std::unexpected(r.error());
  return *r ? "true" : "false";
};

// ---- fixtures modelled on the configuration's own records ------------

constexpr std::string_view kModes[] = {"free", "ratchet"};

// The variant reader yields an index into `kModes`, not the matched text. Looking the name up
// again therefore also proves that the index is right.
std::expected<std::string, Error> read_mode(const Value& v) {
  auto r = read_unit_variant(v, kModes);
  if (!r) return std::unexpected(r.error());
  return std::string(kModes[*r]);
}

// Three required fields, unknown keys denied.
std::expected<std::string, Error> read_smartshift(const Value& v) {
  // The order matters three times: it gives the index passed to the callback, the position in the
  // array form, and the order in which missing fields are reported. With `['free', 30, 50]`, index
  // 0 is `mode`, 1 is `auto_disengage` and 2 is `tunable_torque`. Reordering means changing the
  // switch below as well.
  static constexpr Field kFields[] = {{"mode", Need::Required},
                                      {"auto_disengage", Need::Required},
                                      {"tunable_torque", Need::Required}};
  static constexpr Record kRecord{"struct SmartShift", kFields};
  std::string mode;
  std::uint8_t disengage = 0;
  std::uint8_t torque = 0;
  // Called for a field that is present, with its index and value. The error returned from here
  // ends the read, which is why a bad `tunable_torque` placed before an unknown key is the one
  // reported.
  auto r = read_record(v, kRecord, [&](std::size_t f, const Value& fv) -> std::expected<void, Error> {
    switch (f) {
      case 0: return assign(mode, read_mode(fv));
      case 1: return assign(disengage, read_integer<std::uint8_t>(fv));
      default: return assign(torque, read_integer<std::uint8_t>(fv));
    }
  });
  // The locals may be only partly filled when the read fails, so they are rendered only after this
  // check.
  if (!r) return std::unexpected(r.error());
  return fmt::format("{} {} {}", mode, disengage, torque);
}

// One required field followed by optional ones.
std::expected<std::string, Error> read_ring_entry(const Value& v) {
  // A field without a `Need` is optional. As the required one comes first, the array form may stop
  // early: `['Undo']` is complete, while `[]` is not.
  static constexpr Field kFields[] = {{"action", Need::Required}, {"icon"}, {"label"}};
  static constexpr Record kRecord{"struct ActionRingEntry", kFields};
  // The dashes stay when the optional fields are absent, so `{ action = 'Copy' }` renders as `Copy
  // - -` and a skipped field can be told from one that was read.
  std::string action, icon = "-", label = "-";
  auto r = read_record(v, kRecord, [&](std::size_t f, const Value& fv) -> std::expected<void, Error> {
    switch (f) {
      case 0: return assign(action, read_string(fv));
      case 1: return assign(icon, read_string(fv));
      default: return assign(label, read_string(fv));
    }
  });
  if (!r) return std::unexpected(r.error());
  return fmt::format("{} {} {}", action, icon, label);
}

// Unknown keys ignored; the second field is required.
std::expected<std::string, Error> read_lenient(const Value& v) {
  // The optional field stands before the required one, so a one-element array such as `[5]` fills
  // only `a` and fails on its length. The table form can leave `a` out.
  static constexpr Field kFields[] = {{"a"}, {"b", Need::Required}};
  static constexpr Record kRecord{"struct Lenient", kFields, UnknownFields::Ignore};
  // An absent `a` keeps its zero, so `{ c = 'x', b = 2 }` renders as `0 2`. The string under `c`
  // causes no error because the callback is not asked to read it.
  std::int64_t a = 0, b = 0;
  auto r = read_record(v, kRecord, [&](std::size_t f, const Value& fv) -> std::expected<void, Error> {
    return assign(f == 0 ? a : b, read_integer<std::int64_t>(fv));
  });
  if (!r) return std::unexpected(r.error());
  return fmt::format("{} {}", a, b);
}

// A single-field record exercises the singular wording, `with 1 element`. The callback can ignore
// the index because there is only one field it could mean.
std::expected<std::string, Error> read_single(const Value& v) {
  static constexpr Field kFields[] = {{"x", Need::Required}};
  static constexpr Record kRecord{"struct Single", kFields};
  std::int64_t x = 0;
  auto r = read_record(v, kRecord, [&](std::size_t, const Value& fv) {
    return assign(x, read_integer<std::int64_t>(fv));
  });
  if (!r) return std::unexpected(r.error());
  return fmt::format("{}", x);
}

// A cut-down action: name-only kinds, payload kinds of each shape, and a
// target record whose array form holds one or two strings.
constexpr Variant kActions[] = {{"Copy"},
                                {"Paste"},
                                {"TypeText", Shape::Newtype},
                                {"OpenApplication", Shape::Newtype},
                                {"Delay", Shape::Struct}};

std::expected<std::string, Error> read_target(const Value& v) {
  static constexpr Field kFields[] = {{"path", Need::Required}, {"display_name"}};
  static constexpr Record kRecord{"struct ApplicationTargetWire", kFields};
  std::string path, name;
  auto r = read_record(v, kRecord, [&](std::size_t f, const Value& fv) {
    // Both branches name variables of the same type, so the conditional selects the variable
    // itself and `assign` writes straight into it.
    return assign(f == 0 ? path : name, read_string(fv));
  });
  if (!r) return std::unexpected(r.error());
  // Without a display name the part after the bar is empty, so a bare path `/bin/a` renders as
  // `/bin/a|`.
  return fmt::format("{}|{}", path, name);
}

// Reads in two steps: `read_variant` picks the kind and checks that its form fits the declared
// shape, then the payload is read according to the index. A mismatch such as the plain string
// `TypeText` is thus reported by the first step and does not reach the switch.
std::expected<std::string, Error> read_action(const Value& v) {
  auto chosen = read_variant(v, kActions);
  if (!chosen) return std::unexpected(chosen.error());
  const std::string name(kActions[chosen->index].name);
  // Name-only kinds end here, whether written as `'Copy'` or `{ Copy = {} }`. The switch below
  // relies on this, since it dereferences the payload.
  if (!chosen->payload) return name;
  std::expected<std::string, Error> payload = std::string();
  // The case numbers are positions in `kActions`, so inserting or reordering entries there shifts
  // them.
  switch (chosen->index) {
    case 2: payload = read_string(*chosen->payload); break;
    case 3: payload = read_target(*chosen->payload); break;
    // Only `Delay`, index 4, arrives here today. A further payload kind added to `kActions` would
    // also land here and be read as a record with `millis` unless it gets its own case.
    default: {
      static constexpr Field kFields[] = {{"millis", Need::Required}};
      static constexpr Record kRecord{"struct variant WorkflowStep::Delay", kFields};
      std::uint64_t ms = 0;
      auto r = read_record(*chosen->payload, kRecord, [&](std::size_t, const Value& fv) {
        return assign(ms, read_integer<std::uint64_t>(fv));
      });
      if (!r) return std::unexpected(r.error());
      payload = fmt::format("{}", ms);
    }
  }
  // Errors from the string and target readers are kept in `payload` and leave here. The `Delay`
  // branch returns its own error earlier, because its record read yields no string.
  if (!payload) return std::unexpected(payload.error());
  return name + "(" + *payload + ")";
}

constexpr std::string_view kDirections[] = {"Up", "Down", "Left", "Right", "Click"};

// Matches keys against a fixed set of names and reads each value as an action. Entries are
// appended in file order, and an empty table is accepted as `gestures{}`. The first bad key or
// action stops the walk, and the partial text is dropped.
std::expected<std::string, Error> read_gestures(const Value& v) {
  std::string out = "gestures{";
  auto r = read_map(v, [&](const Entry& e) -> std::expected<void, Error> {
    auto dir = e.key_variant(kDirections);
    // An error from the key carries the key's own place and not that of its value, as the test for
    // keys as variants checks.
    if (!dir) return std::unexpected(dir.error());
    auto action = read_action(e.value());
    if (!action) return std::unexpected(action.error());
    out += fmt::format("{}={};", kDirections[*dir], *action);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out + "}";
}

std::expected<std::string, Error> read_long_press(const Value& v) {
  static constexpr Field kFields[] = {{"short", Need::Required}, {"long", Need::Required}};
  static constexpr Record kRecord{"struct LongPressBinding", kFields};
  std::string s, l;
  auto r = read_record(v, kRecord, [&](std::size_t f, const Value& fv) {
    return assign(f == 0 ? s : l, read_action(fv));
  });
  if (!r) return std::unexpected(r.error());
  // Doubled braces are literal ones in fmt, so the result for `Copy` and `Paste` is
  // `long{Copy/Paste}`.
  return fmt::format("long{{{}/{}}}", s, l);
}

// The three forms do not overlap: an action is a string or a table keyed by an action name,
// gestures are a table of directions or an empty one, and a long press is a `short` and `long`
// table or a two-element array. At most one reader can therefore accept a value. A new form should
// keep to that, or the order of the readers starts to matter.
std::expected<std::string, Error> read_binding(const Value& v) {
  return read_untagged<std::string>(v, "Binding", read_action, read_gestures, read_long_press);
}

// ---- documents ----------------------------------------------------------

TEST(TomlDocument, TablesKeepFileOrder) {
  // The names are chosen so that sorting would show: `zeta` precedes `alpha`, `b` precedes `a`,
  // `q` precedes `a` and `z` precedes `y`. Headers, inline tables and dotted keys are each
  // covered, because all three create tables.
  auto doc = Document::parse(
      "zeta = 1\n"
      "[devices.b]\n"
      "x = 1\n"
      "[devices.a]\n"
      "inline = { q = 1, a = 2 }\n"
      "m.z = 1\n"
      "m.y = 2\n"
      "[alpha]\n");
  ASSERT_TRUE(doc.has_value());
  auto keys = [](const Value& v) {
    std::string out;
    for (const Entry& e : v.entries()) out += std::string(e.key()) + ",";
    return out;
  };
  const Value root = doc->root();
  EXPECT_EQ(keys(root), "zeta,devices,alpha,");
  const Value devices = *root.find("devices");
  EXPECT_EQ(keys(devices), "b,a,");
  EXPECT_EQ(keys(*devices.find("a")), "inline,m,");
  EXPECT_EQ(keys(*devices.find("a")->find("inline")), "q,a,");
  EXPECT_EQ(keys(*devices.find("a")->find("m")), "z,y,");
}

TEST(TomlDocument, PositionsAndPaths) {
  auto doc = Document::parse(
      "[devices.\"serial:abc\"]\n"
      "dpi_presets = [800, \"x\"]\n");
  ASSERT_TRUE(doc.has_value());
  // The colon makes quotes necessary in the header, but lookup uses the bare key text.
  const Value table = *doc->root().find("devices")->find("serial:abc");
  const Entry e = table.entries().at(0);
  EXPECT_EQ(e.key(), "dpi_presets");
  EXPECT_EQ(e.key_position(), (Position{2, 1}));
  // Lines and columns count from 1. In `dpi_presets = [800, "x"]` the key fills columns 1 to 11,
  // the bracket sits at 15 and the quote of `"x"` at 21.
  EXPECT_EQ(e.value().position(), (Position{2, 15}));
  const Value x = e.value().element(1);
  EXPECT_EQ(x.position(), (Position{2, 21}));
  const Error err = x.invalid_type("u32");
  // The path puts back the quotes around a key that could not be written bare, while an array
  // index follows in brackets without a dot.
  EXPECT_EQ(err.path_text(), "devices.\"serial:abc\".dpi_presets[1]");
  EXPECT_EQ(err.to_string(),
            "invalid type: string \"x\", expected u32 for key "
            "`devices.\"serial:abc\".dpi_presets[1]` at line 2 column 21");
  // The top-level table has no path.
  EXPECT_EQ(doc->root().custom("m").to_string(), "m at line 1 column 1");
}

TEST(TomlDocument, SyntaxErrorsCarryPosition) {
  struct SyntaxCase {
    std::string_view doc;
    Position pos;
  };
  // The expected places show what each error points at: the second value for a repeated key, the
  // line end for a missing value, the opening bracket for a repeated table, and the opening quote
  // at column 5 for the invalid byte at column 6.
  const SyntaxCase cases[] = {
      {"a = 1\na = 2\n", {2, 5}},
      {"a = \n", {1, 5}},
      {"[x]\n[x]\n", {2, 1}},
      {"a = \"\xff\"\n", {1, 5}},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.doc);
    ASSERT_FALSE(doc.has_value()) << c.doc;
    EXPECT_EQ(doc.error().kind, ErrorKind::Syntax);
    ASSERT_TRUE(doc.error().position.has_value());
    EXPECT_EQ(*doc.error().position, c.pos) << c.doc;
    EXPECT_FALSE(doc.error().message.empty());
  }
}

// Only real nesting counts against the depth limit: brackets, braces and
// dots inside strings and comments, quoted keys, and tables opened one after
// another are no levels.
TEST(TomlDocument, NestingLimitCountsOnlyStructure) {
  // Three times the limit, so counting these brackets as structure would exceed it by a wide
  // margin.
  const std::string deep(3 * kMaxNestingDepth, '[');
  std::string dots;
  for (std::size_t i = 0; i < 3 * kMaxNestingDepth; ++i) dots += "a.";
  std::string headers;
  // Each table holds only two nested arrays, but together the headers and arrays pass the limit. A
  // depth counter that failed to drop back after each one would reject this text.
  for (std::size_t i = 0; i < 3 * kMaxNestingDepth; ++i) headers += fmt::format("[t{}]\nk = [[1]]\n", i);
  // The quote runs are deliberate. In the third text an escaped quote is followed by two plain
  // ones, which does not close the string. In the fourth, five closing quotes mean two of content
  // and three of delimiter, and `t = 1` after it shows that the scan resumed in the right place.
  const std::string docs[] = {
      "s = \"" + deep + "\"\n",
      "s = 'x{" + deep + "'\n",
      "s = \"\"\"\n\\\"\"\" " + deep + "\"\"\"\n",
      "s = '''" + deep + "'''''\nt = 1\n",
      "# " + dots + deep + "\nt = 1\n",
      "\"" + dots + "\" = 1\n'x" + dots + "' = 2\n",
      "[\"" + dots + "\"]\n[[\"" + deep + "\"]]\n",
      "a = [\"" + deep + "\", '" + deep + "', {b = \"" + dots + "\"}] # " + deep + "\n",
      headers,
  };
  for (const std::string& text : docs) {
    auto doc = Document::parse(text);
    // The streamed part is evaluated only when the expectation fails, so `error()` is not called
    // on a parsed document.
    EXPECT_TRUE(doc.has_value()) << text.substr(0, 80) << ": " << doc.error().to_string();
  }
}

TEST(TomlDocument, DatetimeIsAOneEntryTable) {
  auto doc = Document::parse(
      "d = 1979-05-27\n"
      "t = 07:32:00.500\n"
      "l = 1979-05-27 07:32:00\n"
      "o = 1979-05-27T00:32:00.999999-07:30\n"
      "z = 1979-05-27T07:32:00Z\n");
  ASSERT_TRUE(doc.has_value());
  // Expected texts are the normalised form and not the source spelling: `07:32:00.500` loses its
  // trailing zeros, and the space between date and time becomes `T`.
  const std::pair<std::string_view, std::string_view> texts[] = {
      {"d", "1979-05-27"},
      {"t", "07:32:00.5"},
      {"l", "1979-05-27T07:32:00"},
      {"o", "1979-05-27T00:32:00.999999-07:30"},
      {"z", "1979-05-27T07:32:00Z"},
  };
  for (const auto& [key, text] : texts) {
    const Value v = *doc->root().find(key);
    EXPECT_EQ(v.kind(), Kind::Datetime);
    EXPECT_EQ(v.as_string(), text);
    // A date-time also answers as a table with one entry, whose string value is the same text.
    // Readers that take tables therefore see the special key, which explains the date-time cases
    // further down.
    const auto entries = v.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].key(), kDatetimeKey);
    EXPECT_EQ(entries[0].value().kind(), Kind::String);
    EXPECT_EQ(entries[0].value().as_string(), text);
  }
}

// ---- scalars ----------------------------------------------------------

TEST(TomlRead, Scalars) {
  using K = ErrorKind;
  // An integer out of range is `InvalidValue`, while anything that is not an integer is
  // `InvalidType`, even the whole number `800.0`. Floats are printed without an exponent, so
  // `1e20` appears in full. Strings are quoted with escapes, so the quote and the backslash inside
  // `'a"b\n'` each gain a backslash.
  const TomlCase cases[] = {
      {"v = 65535", integer<std::uint16_t>(), ok("65535")},
      {"v = 0", integer<std::uint16_t>(), ok("0")},
      {"v = 65536", integer<std::uint16_t>(),
       fail(K::InvalidValue, "invalid value: integer `65536`, expected u16", 1, 5, "v")},
      {"v = -1", integer<std::uint32_t>(),
       fail(K::InvalidValue, "invalid value: integer `-1`, expected u32", 1, 5, "v")},
      {"v = 4294967296", integer<std::uint32_t>(),
       fail(K::InvalidValue, "invalid value: integer `4294967296`, expected u32", 1, 5, "v")},
      {"v = 800.0", integer<std::uint32_t>(),
       fail(K::InvalidType, "invalid type: floating point `800.0`, expected u32", 1, 5, "v")},
      {"v = 1.5", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: floating point `1.5`, expected u8", 1, 5, "v")},
      {"v = 1e20", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: floating point `100000000000000000000.0`, expected u8",
            1, 5, "v")},
      {"v = \"x\"", integer<std::uint16_t>(),
       fail(K::InvalidType, "invalid type: string \"x\", expected u16", 1, 5, "v")},
      {"v = 'a\"b\\n'", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: string \"a\\\"b\\\\n\", expected u8", 1, 5, "v")},
      {"v = true", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: boolean `true`, expected u8", 1, 5, "v")},
      {"v = [1]", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: sequence, expected u8", 1, 5, "v")},
      {"v = {}", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: map, expected u8", 1, 5, "v")},
      {"v = 1979-05-27", integer<std::uint8_t>(),
       fail(K::InvalidType, "invalid type: map, expected u8", 1, 5, "v")},
      {"v = 9223372036854775807", integer<std::uint64_t>(), ok("9223372036854775807")},
      {"v = -1", integer<std::uint64_t>(),
       fail(K::InvalidValue, "invalid value: integer `-1`, expected u64", 1, 5, "v")},
      {"v = -2147483648", integer<std::int32_t>(), ok("-2147483648")},
      {"v = 2147483648", integer<std::int32_t>(),
       fail(K::InvalidValue, "invalid value: integer `2147483648`, expected i32", 1, 5, "v")},
      {"v = 0xff", integer<std::uint8_t>(), ok("255")},
      {"v = 'text'", kString, ok("text")},
      {"v = 5", kString, fail(K::InvalidType, "invalid type: integer `5`, expected a string", 1, 5, "v")},
      {"v = 1979-05-27", kString,
       fail(K::InvalidType, "invalid type: map, expected a string", 1, 5, "v")},
      {"v = false", kBool, ok("false")},
      {"v = 'true'", kBool,
       fail(K::InvalidType, "invalid type: string \"true\", expected a boolean", 1, 5, "v")},
  };
  for (const auto& c : cases) run(c);
}

// ---- records ----------------------------------------------------------

TEST(TomlRead, Records) {
  using K = ErrorKind;
  const Reader ss = read_smartshift;
  const Reader entry = read_ring_entry;
  const Reader lenient = read_lenient;
  const Reader single = read_single;
  // Places follow the culprit: an unknown key is reported at the key (`speed` at column 22), a bad
  // value at the value (column 24 for `'x'`), and a missing field at the table itself, which is
  // column 1 for a `[v]` header. Length errors name the full number of fields, even where fewer
  // would do.
  const TomlCase cases[] = {
      {"[v]\nmode = 'ratchet'\nauto_disengage = 255\ntunable_torque = 0", ss, ok("ratchet 255 0")},
      {"v = ['free', 30, 50]", ss, ok("free 30 50")},
      // Extra elements are not even read.
      {"v = ['free', 30, 50, {x = 1}]", ss, ok("free 30 50")},
      {"v = ['free', 30]", ss,
       fail(K::InvalidLength, "invalid length 2, expected struct SmartShift with 3 elements", 1, 5,
            "v")},
      {"[v]\nmode = 'free'\nauto_disengage = 9", ss,
       fail(K::MissingField, "missing field `tunable_torque`", 1, 1, "v")},
      // Missing fields are reported in declaration order.
      {"v = { tunable_torque = 1 }", ss, fail(K::MissingField, "missing field `mode`", 1, 5, "v")},
      {"v = { mode = 'free', speed = 1 }", ss,
       fail(K::UnknownField,
            "unknown field `speed`, expected one of `mode`, `auto_disengage`, `tunable_torque`", 1,
            22, "v.speed")},
      // The first problem in file order wins.
      {"v = { tunable_torque = 'x', speed = 1 }", ss,
       fail(K::InvalidType, "invalid type: string \"x\", expected u8", 1, 24, "v.tunable_torque")},
      {"v = { speed = 1, tunable_torque = 'x' }", ss,
       fail(K::UnknownField,
            "unknown field `speed`, expected one of `mode`, `auto_disengage`, `tunable_torque`", 1,
            7, "v.speed")},
      {"v = { mode = 'Free', auto_disengage = 1, tunable_torque = 1 }", ss,
       fail(K::UnknownVariant, "unknown variant `Free`, expected `free` or `ratchet`", 1, 14,
            "v.mode")},
      {"v = ['free', 256, 1]", ss,
       fail(K::InvalidValue, "invalid value: integer `256`, expected u8", 1, 14, "v[1]")},
      {"v = 'x'", ss,
       fail(K::InvalidType, "invalid type: string \"x\", expected struct SmartShift", 1, 5, "v")},
      {"v = 3", ss,
       fail(K::InvalidType, "invalid type: integer `3`, expected struct SmartShift", 1, 5, "v")},
      {"v = 1979-05-27", ss,
       fail(K::UnknownField,
            "unknown field `$__toml_private_datetime`, expected one of `mode`, `auto_disengage`, "
            "`tunable_torque`",
            1, 5, "v.\"$__toml_private_datetime\"")},
      {"v = { action = 'Copy' }", entry, ok("Copy - -")},
      {"v = ['Undo']", entry, ok("Undo - -")},
      {"v = ['Undo', 'Star', 'l', 4]", entry, ok("Undo Star l")},
      {"v = []", entry,
       fail(K::InvalidLength, "invalid length 0, expected struct ActionRingEntry with 3 elements", 1,
            5, "v")},
      // A missing required field is reported after every present key was read.
      {"v = { label = 5 }", entry,
       fail(K::InvalidType, "invalid type: integer `5`, expected a string", 1, 15, "v.label")},
      {"v = { icon = 'Star' }", entry, fail(K::MissingField, "missing field `action`", 1, 5, "v")},
      {"v = { c = 'x', b = 2 }", lenient, ok("0 2")},
      {"v = [5]", lenient,
       fail(K::InvalidLength, "invalid length 1, expected struct Lenient with 2 elements", 1, 5,
            "v")},
      {"v = 1979-05-27", lenient, fail(K::MissingField, "missing field `b`", 1, 5, "v")},
      {"v = []", single,
       fail(K::InvalidLength, "invalid length 0, expected struct Single with 1 element", 1, 5, "v")},
  };
  for (const auto& c : cases) run(c);
}

// ---- enumerations -------------------------------------------------------

TEST(TomlRead, Enumerations) {
  using K = ErrorKind;
  const Reader mode = read_mode;
  const Reader action = read_action;
  // A kind may be a string or a table with exactly one key. An unknown name in a table is placed
  // at the key, column 7, and a payload that should be empty at the payload, column 14. Names are
  // case-sensitive. A date-time is refused here although it can be listed as a one-entry table.
  const TomlCase cases[] = {
      {"v = 'free'", mode, ok("free")},
      {"v = { ratchet = {} }", mode, ok("ratchet")},
      {"v = { ratchet = [] }", mode, ok("ratchet")},
      {"[v.ratchet]", mode, ok("ratchet")},
      {"v = 'Free'", mode,
       fail(K::UnknownVariant, "unknown variant `Free`, expected `free` or `ratchet`", 1, 5, "v")},
      {"v = { Free = {} }", mode,
       fail(K::UnknownVariant, "unknown variant `Free`, expected `free` or `ratchet`", 1, 7,
            "v.Free")},
      {"v = { free = 1 }", mode, fail(K::Custom, "expected table, found integer", 1, 14, "v.free")},
      {"v = { free = { a = 1 } }", mode, fail(K::Custom, "expected empty table", 1, 14, "v.free")},
      {"v = { free = [1] }", mode, fail(K::Custom, "expected empty array", 1, 14, "v.free")},
      {"v = {}", mode, fail(K::Custom, "wanted exactly 1 element, found 0 elements", 1, 5, "v")},
      {"v = { free = {}, ratchet = {} }", mode,
       fail(K::Custom, "wanted exactly 1 element, more than 1 element", 1, 5, "v")},
      {"v = 5", mode, fail(K::Custom, "wanted string or table", 1, 5, "v")},
      {"v = ['free']", mode, fail(K::Custom, "wanted string or table", 1, 5, "v")},
      {"v = 1979-05-27", mode, fail(K::Custom, "wanted string or table", 1, 5, "v")},
      {"v = 'Copy'", action, ok("Copy")},
      {"v = { Copy = {} }", action, ok("Copy")},
      {"v = { TypeText = '' }", action, ok("TypeText()")},
      {"v = 'TypeText'", action,
       fail(K::InvalidType, "invalid type: unit variant, expected newtype variant", 1, 5, "v")},
      {"v = 'Delay'", action,
       fail(K::InvalidType, "invalid type: unit variant, expected struct variant", 1, 5, "v")},
      {"v = { Delay = { millis = 0 } }", action, ok("Delay(0)")},
      {"v = { Delay = [7, 8] }", action, ok("Delay(7)")},
      {"v = { Delay = { millis = 1, x = 2 } }", action,
       fail(K::UnknownField, "unknown field `x`, expected `millis`", 1, 29, "v.Delay.x")},
      {"v = { OpenApplication = ['/bin/a', 'A', 'extra'] }", action, ok("OpenApplication(/bin/a|A)")},
      {"v = 'copy'", action,
       fail(K::UnknownVariant,
            "unknown variant `copy`, expected one of `Copy`, `Paste`, `TypeText`, "
            "`OpenApplication`, `Delay`",
            1, 5, "v")},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlRead, EnumerationWithoutVariants) {
  auto doc = Document::parse("v = 'x'");
  ASSERT_TRUE(doc.has_value());
  // An empty list of names has its own wording, since there is nothing to put after `expected`.
  // The field message below follows the same rule.
  auto r = read_unit_variant(*doc->root().find("v"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(unknown_field_message("k", {}), "unknown field `k`, there are no fields");
}

// ---- untagged ---------------------------------------------------------

TEST(TomlRead, Untagged) {
  using K = ErrorKind;
  const Reader binding = read_binding;
  const std::string kNoMatch = "data did not match any variant of untagged enum Binding";
  // Whatever made the single forms fail, the result is one general message placed at the whole
  // binding. These cases are stricter than direct reads: `{ Copy = {} }` and `{ Delay = [7, 8] }`
  // are accepted by `read_action` alone but refused here.
  const TomlCase cases[] = {
      {"v = 'Copy'", binding, ok("Copy")},
      {"v = 'copy'", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      // Inside a binding a name-only kind is a string only.
      {"v = { Copy = {} }", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { TypeText = 'hi' }", binding, ok("TypeText(hi)")},
      {"v = { Click = 'Copy' }", binding, ok("gestures{Click=Copy;}")},
      {"v = {}", binding, ok("gestures{}")},
      {"v = { Up = 'Mission Control' }", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { Up = { Copy = [] } }", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { short = 'Copy', long = 'Paste' }", binding, ok("long{Copy/Paste}")},
      {"v = { short = 'Copy' }", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { short = 'Copy', long = 'Paste', delay = 1 }", binding,
       fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = ['Copy', 'Paste']", binding, ok("long{Copy/Paste}")},
      {"v = ['Copy']", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      // Buffered arrays hold no extra elements, however deep.
      {"v = ['Copy', 'Paste', 'Cut']", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { OpenApplication = ['/bin/a', 'A', 'extra'] }", binding,
       fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = { OpenApplication = ['/bin/a', 'A'] }", binding, ok("OpenApplication(/bin/a|A)")},
      {"v = { Delay = [7, 8] }", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = 5", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
      {"v = 1979-05-27", binding, fail(K::Custom, kNoMatch, 1, 5, "v")},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlRead, UntaggedErrorIsPlacedAtTheValueInItsTable) {
  auto doc = Document::parse(
      "[devices.mouse.bindings]\n"
      "Back = 'Copy'\n"
      "Forward = { Up = 'nope' }\n");
  ASSERT_TRUE(doc.has_value());
  const Value bindings = *doc->root().find("devices")->find("mouse")->find("bindings");
  std::string seen;
  auto r = read_map(bindings, [&](const Entry& e) -> std::expected<void, Error> {
    auto b = read_binding(e.value());
    // `Back` has already been appended when `Forward` fails, so `seen` shows that entries are
    // visited in file order and that the failing one adds nothing.
    if (!b) return std::unexpected(b.error());
    seen += *b + ";";
    return {};
  });
  EXPECT_EQ(seen, "Copy;");
  ASSERT_FALSE(r.has_value());
  // Column 11 is the opening brace of the `Forward` value. The string that really fails, `'nope'`,
  // stands at column 18 and is not mentioned.
  EXPECT_EQ(r.error().to_string(),
            "data did not match any variant of untagged enum Binding for key "
            "`devices.mouse.bindings.Forward` at line 3 column 11");
}

// ---- maps and sequences ---------------------------------------------------

std::expected<std::string, Error> read_controls(const Value& v) {
  std::string out;
  // Keys are free text here and only the values are checked, so the error for a bad number carries
  // the entry's path, such as `v.x`.
  auto r = read_map(v, [&](const Entry& e) -> std::expected<void, Error> {
    auto n = read_integer<std::int32_t>(e.value());
    if (!n) return std::unexpected(n.error());
    out += fmt::format("{}={};", e.key(), *n);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

// The values are not read, so any table passes, even a date-time, which shows up as its one
// special key. The last argument replaces `a map` in the type error.
std::expected<std::string, Error> read_buttons(const Value& v) {
  std::string out;
  auto r = read_map(
      v, [&](const Entry& e) -> std::expected<void, Error> {
        out += std::string(e.key()) + ";";
        return {};
      },
      "a table keyed by button name");
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, Error> read_text_list(const Value& v) {
  std::string out;
  // Elements are read in order and the first failure ends the list, so `['a', 2]` fails with the
  // path `v[1]`.
  auto r = read_seq(v, [&](const Value& e) -> std::expected<void, Error> {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out += *s + ";";
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, Error> read_unit_id(const Value& v) {
  std::string out;
  // Asks for four elements: three are too few, and a fifth is left unread when the value comes
  // straight from the document. The given phrase serves both the type error and the error for a
  // short array.
  auto r = read_fixed_seq(v, 4, "an array of length 4",
                          [&](std::size_t, const Value& e) -> std::expected<void, Error> {
                            auto n = read_integer<std::uint8_t>(e);
                            if (!n) return std::unexpected(n.error());
                            out += fmt::format("{};", *n);
                            return {};
                          });
  if (!r) return std::unexpected(r.error());
  return out;
}

// Switches the value to the buffered rules that apply inside an untagged read, where surplus
// elements count as an error. The five-element array accepted by `read_unit_id` then fails with a
// different length message.
std::expected<std::string, Error> read_unit_id_buffered(const Value& v) {
  return read_unit_id(v.as_buffered());
}

TEST(TomlRead, MapsAndSequences) {
  using K = ErrorKind;
  const Reader controls = read_controls;
  const Reader buttons = read_buttons;
  const Reader list = read_text_list;
  const Reader unit_id = read_unit_id;
  // The same five-element array appears twice, once read directly and once buffered, to fix the
  // difference between the two modes.
  const TomlCase cases[] = {
      {"v = { b = -2147483648, a = 1 }", controls, ok("b=-2147483648;a=1;")},
      {"v = {}", controls, ok("")},
      {"v = { x = 2147483648 }", controls,
       fail(K::InvalidValue, "invalid value: integer `2147483648`, expected i32", 1, 11, "v.x")},
      {"v = [1]", controls, fail(K::InvalidType, "invalid type: sequence, expected a map", 1, 5, "v")},
      {"v = 'x'", controls,
       fail(K::InvalidType, "invalid type: string \"x\", expected a map", 1, 5, "v")},
      // A date-time is a table whose one value is its text.
      {"v = 1979-05-27", controls,
       fail(K::InvalidType, "invalid type: string \"1979-05-27\", expected i32", 1, 5,
            "v.\"$__toml_private_datetime\"")},
      {"v = 1979-05-27", buttons, ok("$__toml_private_datetime;")},
      {"v = ['x']", buttons,
       fail(K::InvalidType, "invalid type: sequence, expected a table keyed by button name", 1, 5,
            "v")},
      {"v = []", list, ok("")},
      {"v = ['a', 'b']", list, ok("a;b;")},
      {"v = ['a', 2]", list,
       fail(K::InvalidType, "invalid type: integer `2`, expected a string", 1, 11, "v[1]")},
      {"v = { a = 'x' }", list,
       fail(K::InvalidType, "invalid type: map, expected a sequence", 1, 5, "v")},
      {"v = [1, 2, 3, 4]", unit_id, ok("1;2;3;4;")},
      {"v = [1, 2, 3, 4, 5]", unit_id, ok("1;2;3;4;")},
      {"v = [1, 2, 3]", unit_id,
       fail(K::InvalidLength, "invalid length 3, expected an array of length 4", 1, 5, "v")},
      {"v = { a = 1 }", unit_id,
       fail(K::InvalidType, "invalid type: map, expected an array of length 4", 1, 5, "v")},
      {"v = [1, 2, 3, 4, 5]", read_unit_id_buffered,
       fail(K::InvalidLength, "invalid length 5, expected 4 elements in sequence", 1, 5, "v")},
  };
  for (const auto& c : cases) run(c);
}

TEST(TomlRead, KeysAsVariants) {
  auto doc = Document::parse("[v]\nUp = 'Copy'\nup = 'Paste'\n");
  ASSERT_TRUE(doc.has_value());
  // `Up` and its action are read first, then `up` fails because matching is case-sensitive. The
  // error points at column 1, where the key starts, and not at its value in column 6.
  auto r = read_gestures(*doc->root().find("v"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::UnknownVariant);
  EXPECT_EQ(r.error().to_string(),
            "unknown variant `up`, expected one of `Up`, `Down`, `Left`, `Right`, `Click` for key "
            "`v.up` at line 3 column 1");
}

// Validation messages of value readers are placed like the reader's own.
TEST(TomlRead, CustomMessagesCarryThePlace) {
  auto doc = Document::parse("[devices.mouse]\ndpi = 65536\n");
  ASSERT_TRUE(doc.has_value());
  const Value dpi = *doc->root().find("devices")->find("mouse")->find("dpi");
  // The caller supplies only the message. The value adds its path and position, here column 7
  // where the number starts, in the same wording as the built-in errors.
  const Error e = dpi.custom(fmt::format("DPI must fit the HID++ 16-bit range, got {}", dpi.as_integer()));
  EXPECT_EQ(e.kind, ErrorKind::Custom);
  EXPECT_EQ(e.to_string(),
            "DPI must fit the HID++ 16-bit range, got 65536 for key `devices.mouse.dpi` at line 2 "
            "column 7");
}

TEST(TomlRead, MissingTopLevelField) {
  static constexpr Field kFields[] = {{"schema_version", Need::Required}};
  static constexpr Record kHeader{"struct ConfigHeader", kFields, UnknownFields::Ignore};
  // An empty document still has a root table, so it gives a missing field and not a parse error.
  // The second text shows that an ignored key does not change that result.
  for (std::string_view text : {"", "other = 1\n"}) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.has_value());
    // Neither text contains the field, so the callback only has to satisfy the signature.
    auto r = read_record(doc->root(), kHeader, [](std::size_t, const Value&) {
      return std::expected<void, Error>{};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::MissingField);
    EXPECT_EQ(r.error().message, "missing field `schema_version`");
    // The root table has no key of its own, so the path stays empty and the field is named only in
    // the message.
    EXPECT_TRUE(r.error().path.empty());
  }
}

}  // namespace
}  // namespace quillfen::core::toml
