/*
 * Reads actions from small TOML documents and compares them with actions built directly in C++.
 * The documents hold a single value `v`, which read_action hands through read_v to
 * Action::deserialize; the result is either an action or an error with a message, a position and a
 * key path. The kind tests walk the enum by index, so the enumerators, action_kind_names and
 * action_kind_count must stay in step. Application targets are also checked on their own through
 * from_wire, whose trimming and naming rules the reader cases depend on.
 */
#include "core/binding/action.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace {

using namespace quillfen::core::binding;
using quillfen::test::message_of;
using quillfen::test::read_v;
using ::testing::HasSubstr;

auto read_action(std::string_view doc) { return read_v(doc, [](const auto& v) { return Action::deserialize(v); }); }

// The result of from_wire is dereferenced unchecked, so the path must not be blank. Leaving the
// name empty makes from_wire derive it: /usr/bin/gimp gives gimp.
ApplicationTarget target(std::string path, std::string name = {}) {
  return *ApplicationTarget::from_wire({std::move(path), std::move(name)});
}

TEST(ActionKind, NamesRoundTripInFixedOrder) {
  // Casting the index works only while the enumerators run from 0 without gaps up to
  // action_kind_count.
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    const auto kind = static_cast<ActionKind>(i);
    EXPECT_EQ(parse_action_kind(name(kind)), kind) << i;
  }
  EXPECT_EQ(name(ActionKind::None), "None");
  EXPECT_EQ(name(ActionKind::AppExpose), "AppExpose");
  EXPECT_EQ(name(ActionKind::HoldShortcut), "HoldShortcut");
  // Parsing is exact: neither a lower-case first letter nor a leading space is forgiven.
  EXPECT_FALSE(parse_action_kind("copy"));
  EXPECT_FALSE(parse_action_kind(" Copy"));
}

TEST(ActionKind, ReaderAcceptsEveryNameWithoutPayload) {
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    const auto kind = static_cast<ActionKind>(i);
    const auto r = read_action(fmt::format("v = \"{}\"", name(kind)));
    // A bare string names a kind but holds no payload, so kinds that need one must fail here,
    // while the rest must read back as themselves with number() equal to their enum position.
    if (has_payload(kind)) {
      EXPECT_FALSE(r) << name(kind);
    } else {
      ASSERT_TRUE(r) << name(kind);
      EXPECT_EQ(r->kind(), kind);
      EXPECT_EQ(r->number(), i);
    }
  }
}

TEST(ActionKind, EightKindsCarryAPayload) {
  std::vector<std::string_view> with_payload;
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    if (has_payload(static_cast<ActionKind>(i))) with_payload.push_back(action_kind_names[i]);
  }
  // ElementsAre fixes both the count and the order, so giving another kind a payload, or moving
  // one of these past another in the enum, breaks this check.
  EXPECT_THAT(with_payload, ::testing::ElementsAre("SetDpiPreset", "CustomShortcut", "TypeText", "RunAppleScript",
                                                   "RunShellCommand", "Workflow", "OpenApplication",
                                                   "HoldShortcut"));
}

TEST(ApplicationTarget, NormalisesPathAndDerivesDisplayName) {
  // The display name comes from the last path component minus its last extension, so
  // archive.tar.gz becomes archive.tar. A name with nothing before its dot, like .bashrc, stays
  // whole; a trailing slash or `/.` is skipped; a path that ends in `..` or is just the root is
  // shown in full. Both fields are trimmed, and a blank name counts as not given.
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] = {
      // path, display name given, path kept, display name
      {"  /usr/bin/gimp  ", "", "/usr/bin/gimp", "gimp"},
      {"/usr/share/applications/firefox.desktop", "", "/usr/share/applications/firefox.desktop", "firefox"},
      {"/Applications/Safari.app/", "", "/Applications/Safari.app/", "Safari"},
      {"org.gnome.Nautilus.desktop", "", "org.gnome.Nautilus.desktop", "org.gnome.Nautilus"},
      {"~/.bashrc", "", "~/.bashrc", ".bashrc"},
      {"/", "", "/", "/"},
      {"/opt/tools/..", "", "/opt/tools/..", "/opt/tools/.."},
      {"/opt/app/.", "", "/opt/app/.", "app"},
      {"archive.tar.gz", "", "archive.tar.gz", "archive.tar"},
      {"https://example.org/page", "", "https://example.org/page", "page"},
      {"/usr/bin/gimp", "   ", "/usr/bin/gimp", "gimp"},
      {"/usr/bin/gimp", " GIMP \n", "/usr/bin/gimp", "GIMP"},
  };
  for (const auto& [path, given, kept, display] : cases) {
    const auto t = ApplicationTarget::from_wire({std::string(path), std::string(given)});
    ASSERT_TRUE(t) << path;
    EXPECT_EQ(t->path(), kept) << path;
    EXPECT_EQ(t->display_name(), display) << path;
  }
  // The no-break space shows that blank covers more than ASCII whitespace. A usable name does not
  // rescue an empty path.
  for (const auto* blank : {"", "   ", "\t\u00A0"}) {
    const auto t = ApplicationTarget::from_wire({blank, "Name"});
    ASSERT_FALSE(t);
    EXPECT_EQ(to_string(t.error()), "application path must not be empty");
  }
}

TEST(ActionDeserialize, ReadsEveryForm) {
  using workflow::Delay;
  using workflow::PressKey;
  using workflow::RunShellCommand;
  // Kinds without a payload may be written as a string, an empty table or an empty array. Targets
  // and delays take named fields or an array in field order; there a surplus element is ignored,
  // so Delay = [250, 9] reads as Delay{250}. Text payloads keep their spaces, whereas an
  // application path is trimmed.
  const std::pair<std::string_view, Action> cases[] = {
      {R"(v = "Copy")", ActionKind::Copy},
      {R"(v = { Copy = {} })", ActionKind::Copy},
      {R"(v = { Copy = [] })", ActionKind::Copy},
      {"[v.Copy]\n", ActionKind::Copy},
      {R"(v = "None")", ActionKind::None},
      {R"(v = { SetDpiPreset = 0 })", Action::set_dpi_preset(0)},
      {R"(v = { SetDpiPreset = 255 })", Action::set_dpi_preset(255)},
      {R"(v = { CustomShortcut = "Ctrl+Shift+K" })", Action::custom_shortcut({0x06, 0x0E})},
      {R"(v = { HoldShortcut = "alt+tab" })", Action::hold_shortcut({0x08, 0x2B})},
      {R"(v = { TypeText = "" })", Action::type_text("")},
      {R"(v = { TypeText = "  hello  " })", Action::type_text("  hello  ")},
      {R"(v = { RunAppleScript = "beep" })", Action::run_apple_script("beep")},
      {R"(v = { RunShellCommand = "notify-send hi" })", Action::run_shell_command("notify-send hi")},
      {R"(v = { Workflow = [] })", Action::workflow({})},
      {R"(v = { Workflow = [{ PressKey = "ctrl+c" }, { Delay = { millis = 0 } }, { Delay = [250, 9] },)"
       R"( { RunShellCommand = "ls" }] })",
       Action::workflow({PressKey{{0x04, 0x06}}, Delay{0}, Delay{250}, RunShellCommand{"ls"}})},
      {"[[v.Workflow]]\nTypeText = \"a\"\n[[v.Workflow]]\nRunAppleScript = \"b\"\n",
       Action::workflow({workflow::TypeText{"a"}, workflow::RunAppleScript{"b"}})},
      {R"(v = { OpenApplication = { path = "  /usr/bin/gimp  " } })", Action::open_application(target("/usr/bin/gimp"))},
      {R"(v = { OpenApplication = { path = "/usr/bin/gimp", display_name = "   " } })",
       Action::open_application(target("/usr/bin/gimp", "gimp"))},
      {R"(v = { OpenApplication = ["/usr/bin/gimp"] })", Action::open_application(target("/usr/bin/gimp"))},
      {R"(v = { OpenApplication = ["/usr/bin/gimp", "Paint", "extra"] })",
       Action::open_application(target("/usr/bin/gimp", "Paint"))},
      {"[v.OpenApplication]\npath = \"/x/y.app\"\ndisplay_name = \"Y\"\n", Action::open_application(target("/x/y.app", "Y"))},
  };
  for (const auto& [doc, expected] : cases) {
    const auto r = read_action(doc);
    // The streamed text is evaluated only on failure, so error() is not touched when r holds an
    // action. ASSERT also stops before the dereference below.
    ASSERT_TRUE(r) << doc << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << doc;
  }
}

TEST(ActionDeserialize, RejectsWithFixedAndReaderTexts) {
  // Messages are matched as substrings, so a case can pin just the telling part, such as u8 for
  // 256, -1 and a quoted 1. Named fields are stricter than arrays: an extra key in Delay is an
  // error, although an extra array element is not. Shortcut failures stay distinct: an empty
  // token, an empty text, modifiers without a key, and two keys.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(v = "copy")", "unknown variant `copy`"},
      {R"(v = "TypeText")", "invalid type: unit variant, expected newtype variant"},
      {R"(v = { Copy = 1 })", "expected table"},
      {R"(v = { Copy = { a = 1 } })", "expected empty table"},
      {R"(v = {})", "wanted exactly 1 element"},
      {R"(v = { Copy = {}, Paste = {} })", "wanted exactly 1 element"},
      {R"(v = 5)", "wanted string or table"},
      {R"(v = ["Copy"])", "wanted string or table"},
      {R"(v = { SetDpiPreset = 256 })", "u8"},
      {R"(v = { SetDpiPreset = -1 })", "u8"},
      {R"(v = { SetDpiPreset = "1" })", "u8"},
      {R"(v = { CustomShortcut = "ctrl+" })", "unsupported shortcut token: "},
      {R"(v = { CustomShortcut = "" })", "keyboard shortcut must not be empty"},
      {R"(v = { HoldShortcut = "ctrl+shift" })", "keyboard shortcut must contain a key"},
      {R"(v = { CustomShortcut = 3 })", "invalid type"},
      {R"(v = { TypeText = 3 })", "invalid type"},
      {R"(v = { Workflow = { TypeText = "a" } })", "invalid type"},
      {R"(v = { Workflow = "TypeText" })", "invalid type"},
      {R"(v = { Workflow = ["TypeText"] })", "invalid type: unit variant, expected newtype variant"},
      {R"(v = { Workflow = [{ TypeText = "a", PressKey = "b" }] })", "wanted exactly 1 element"},
      {R"(v = { Workflow = [{ Pause = 1 }] })", "unknown variant `Pause`"},
      {R"(v = { Workflow = [3] })", "wanted string or table"},
      {R"(v = { Workflow = [{ Delay = { millis = 1, extra = 2 } }] })", "unknown field `extra`"},
      {R"(v = { Workflow = [{ Delay = {} }] })", "missing field `millis`"},
      {R"(v = { Workflow = [{ Delay = [] }] })", "invalid length 0"},
      {R"(v = { Workflow = [{ Delay = { millis = -5 } }] })", "u64"},
      {R"(v = { Workflow = [{ PressKey = "a+b" }] })", "keyboard shortcut must contain exactly one key"},
      {R"(v = { OpenApplication = { path = "   " } })", "application path must not be empty"},
      {R"(v = { OpenApplication = { display_name = "x" } })", "missing field `path`"},
      {R"(v = { OpenApplication = { path = "/x", display_name = "x", icon = "y" } })", "unknown field `icon`"},
      {R"(v = { OpenApplication = [] })", "invalid length 0"},
      {R"(v = { OpenApplication = "/usr/bin/gimp" })", "invalid type"},
  };
  for (const auto& [doc, message] : cases) {
    const auto r = read_action(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().message, HasSubstr(message)) << doc;
  }
}

TEST(ActionDeserialize, UnknownNameListsAllKindsInOrder) {
  const auto r = read_action(R"(v = "Mission Control")");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message;
  std::size_t at = 0;
  for (const auto name : action_kind_names) {
    // Each search starts at the previous hit, so a name listed out of order is not found. The
    // backquotes keep a name from matching inside a longer one.
    const auto found = m.find(fmt::format("`{}`", name), at);
    ASSERT_NE(found, std::string::npos) << name << " in " << m;
    at = found;
  }
}

TEST(ActionDeserialize, ErrorIsPlacedAtTheOffendingValue) {
  const auto r = read_action("\n\nv = { Workflow = [{ TypeText = \"a\" }, { Delay = { millis = -1 } }] }\n");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position);
  EXPECT_EQ(r.error().position->line, 3u);
  EXPECT_THAT(r.error().path_text(), HasSubstr("millis"));
}

}  // namespace
