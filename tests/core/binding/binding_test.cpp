/*
 * Checks bindings, which take one of three shapes: a single action, actions keyed by gesture
 * direction, or a short and long press pair. Binding::deserialize picks the shape from the TOML
 * value itself, so a value that fits none of them gives one fixed message instead of the inner
 * reason. The tables that map buttons or directions to bindings and actions follow: their keys are
 * parsed into buttons or directions, so two spellings of one control collide. Action tables use
 * the ordinary action reader and so keep its looser forms and its specific messages.
 */
#include "core/binding/binding.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace {

using namespace quillfen::core::binding;
using quillfen::test::message_of;
using quillfen::test::read_v;
using ::testing::HasSubstr;
using D = GestureDirection;
using Form = BindingButton::Form;

constexpr std::string_view untagged = "data did not match any variant of untagged enum Binding";

auto read_binding(std::string_view doc) { return read_v(doc, [](const auto& v) { return Binding::deserialize(v); }); }

TEST(GestureDirection, NamesRoundTrip) {
  for (std::size_t i = 0; i < gesture_direction_count; ++i) {
    const auto d = static_cast<GestureDirection>(i);
    EXPECT_EQ(parse_gesture_direction(name(d)), d);
    EXPECT_EQ(fmt::format("{}", d), gesture_direction_names[i]);
  }
  // The unknown-variant message for a bad direction key lists the directions in this same order,
  // as the direction table test expects.
  EXPECT_EQ(gesture_direction_names, (std::array<std::string_view, 5>{"Up", "Down", "Left", "Right", "Click"}));
  EXPECT_FALSE(parse_gesture_direction("up"));
}

TEST(BindingDeserialize, ReadsTheThreeForms) {
  // The keys decide how a table is read: CustomShortcut makes an action, Click a gesture set, and
  // short with long a press pair. Their order in the document has no effect, so Right before Up
  // equals Up before Right. An empty table is a gesture set with no entries, not an error, and a
  // two-element array is short, then long.
  const std::pair<std::string_view, Binding> cases[] = {
      {R"(v = "Copy")", ActionKind::Copy},
      {R"(v = { CustomShortcut = "ctrl+k" })", Action::custom_shortcut({0x04, 0x0E})},
      {R"(v = { SetDpiPreset = 1 })", Action::set_dpi_preset(1)},
      {R"(v = { Click = "AppExpose" })", Binding::gestures({{D::Click, ActionKind::AppExpose}})},
      {R"(v = {})", Binding::gestures({})},
      {"[v]\nRight = \"NextTab\"\nUp = { TypeText = \"x\" }\n",
       Binding::gestures({{D::Up, Action::type_text("x")}, {D::Right, ActionKind::NextTab}})},
      {R"(v = { short = "Copy", long = "Paste" })", Binding::long_press({ActionKind::Copy, ActionKind::Paste})},
      {R"(v = { long = "Paste", short = { TypeText = "t" } })",
       Binding::long_press({Action::type_text("t"), ActionKind::Paste})},
      {R"(v = ["Copy", "Paste"])", Binding::long_press({ActionKind::Copy, ActionKind::Paste})},
      {R"(v = { OpenApplication = ["/usr/bin/gimp", "Gimp"] })",
       Action::open_application(*ApplicationTarget::from_wire({"/usr/bin/gimp", "Gimp"}))},
      {R"(v = { Workflow = [{ Delay = [5] }] })", Action::workflow({workflow::Delay{5}})},
  };
  for (const auto& [doc, expected] : cases) {
    const auto r = read_binding(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << doc;
  }
}

TEST(BindingDeserialize, AnythingElseIsTheUntaggedError) {
  // A binding is stricter than the plain action reader, also inside its nested values: a third
  // OpenApplication element or a second Delay element fails here but is ignored there. One wrong
  // direction key spoils the whole table, even beside a valid one.
  for (const std::string_view doc : {
           R"(v = "copy")",
           // Inside a binding a payload-less action is a string only.
           R"(v = { Copy = {} })",
           R"(v = { Copy = [] })",
           R"(v = { short = "Copy" })",
           R"(v = { short = "Copy", long = "Paste", delay = 5 })",
           R"(v = ["Copy"])",
           R"(v = ["Copy", "Paste", "Cut"])",
           R"(v = { Up = "Mission Control" })",
           R"(v = { Up = "MissionControl", up = "Copy" })",
           R"(v = { Up = { Copy = {} } })",
           R"(v = { short = { Copy = [] }, long = "Paste" })",
           R"(v = [{ Copy = {} }, "Paste"])",
           R"(v = { OpenApplication = ["/a", "b", "c"] })",
           R"(v = { Workflow = [{ Delay = [5, 6] }] })",
           R"(v = 3)",
           R"(v = true)",
           "v = 1979-05-27T07:32:00Z",
       }) {
    const auto r = read_binding(doc);
    ASSERT_FALSE(r) << doc;
    // Compared whole, not as a substring, so no inner detail may leak into the message.
    EXPECT_EQ(r.error().message, untagged) << doc;
  }
}

TEST(BindingDeserialize, UntaggedErrorIsPlacedAtTheValue) {
  // The unreadable part is Nope under Up, yet the path stops at `v`: no shape matched, so the
  // whole value is at fault.
  const auto r = read_binding("\nv = { Up = \"Nope\" }\n");
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position);
  EXPECT_EQ(r.error().position->line, 2u);
  EXPECT_EQ(r.error().path_text(), "v");
}

TEST(Binding, TapAction) {
  // A plain action is its own tap, a gesture set uses its Click entry, and a press pair uses the
  // short action. Without a Click entry the result is a default Action, not the first direction
  // found.
  EXPECT_EQ(Binding(ActionKind::Copy).tap_action(), Action(ActionKind::Copy));
  EXPECT_EQ(Binding::gestures({{D::Up, ActionKind::Copy}, {D::Click, ActionKind::AppExpose}}).tap_action(),
            Action(ActionKind::AppExpose));
  EXPECT_EQ(Binding::gestures({{D::Up, ActionKind::Copy}}).tap_action(), Action());
  EXPECT_EQ(Binding::gestures({}).tap_action(), Action());
  EXPECT_EQ(Binding::long_press({Action::type_text("a"), ActionKind::Paste}).tap_action(), Action::type_text("a"));
}

TEST(Binding, BuiltInBindingOfEveryControl) {
  // In this table the gesture button alone starts with a direction set. The control ids tried here
  // give None, including 10, which has the alias KeyCalculator. The thumb wheel is None as well,
  // while its two scroll directions map to left and right horizontal scrolling.
  const std::pair<BindingButton, Binding> table[] = {
      {Form::LeftClick, ActionKind::LeftClick},
      {Form::RightClick, ActionKind::RightClick},
      {Form::MiddleClick, ActionKind::MiddleClick},
      {Form::Back, ActionKind::MouseBack},
      {Form::Forward, ActionKind::MouseForward},
      {Form::DpiToggle, ActionKind::CycleDpiPresets},
      {Form::Thumbwheel, ActionKind::None},
      {Form::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft},
      {Form::ThumbwheelScrollDown, ActionKind::HorizontalScrollRight},
      {Form::GestureButton, Binding::gestures({{D::Up, ActionKind::MissionControl},
                                               {D::Down, ActionKind::ShowDesktop},
                                               {D::Left, ActionKind::PrevTab},
                                               {D::Right, ActionKind::NextTab},
                                               {D::Click, ActionKind::AppExpose}})},
      {Form::HapticPanel, ActionKind::ShowActionsRing},
      {Form::WheelTiltLeft, ActionKind::HorizontalScrollLeft},
      {Form::WheelTiltRight, ActionKind::HorizontalScrollRight},
      {BindingButton::control(0), ActionKind::None},
      {BindingButton::control(10), ActionKind::None},
      {BindingButton::control(0xFFFF), ActionKind::None},
  };
  for (const auto& [button, expected] : table) EXPECT_EQ(default_binding(button), expected) << button.label();
}

TEST(ButtonTables, ReadInButtonOrder) {
  // The control key is quoted because a bare TOML key cannot contain a colon.
  const auto r = read_v(R"(
[v]
"control:0x00c3" = "Copy"
GestureButton = { Up = "Undo" }
Back = ["Copy", "Paste"]
KeyCalculator = "Paste"
)",
                        [](const auto& v) { return read_button_binding_table(v); });
  ASSERT_TRUE(r) << r.error().to_string();
  std::vector<BindingButton> keys;
  for (const auto& [button, binding] : *r) keys.push_back(button);
  // Iteration follows button order, not document order: named forms first, then controls by id.
  // KeyCalculator is id 10 and so comes before 0xC3, which is 195.
  EXPECT_EQ(keys, (std::vector<BindingButton>{Form::Back, Form::GestureButton, BindingButton::control(10),
                                              BindingButton::control(0xC3)}));
  EXPECT_EQ(r->at(Form::GestureButton), Binding::gestures({{D::Up, ActionKind::Undo}}));
}

TEST(ButtonTables, RejectUnknownAndDuplicateKeys) {
  auto bindings = [](const auto& v) { return read_button_binding_table(v); };
  auto actions = [](const auto& v) { return read_button_action_table(v); };
  auto directions = [](const auto& v) { return read_button_direction_tables(v); };
  EXPECT_EQ(message_of(read_v("v = { Foo = \"Copy\" }", bindings)), "unknown button `Foo`");
  // Ids must be written in hexadecimal with 0x, so the decimal 195 is not taken as 0xC3.
  EXPECT_EQ(message_of(read_v("v = { \"control:195\" = \"Copy\" }", actions)), "unknown button `control:195`");
  // Duplicates are found by the parsed button, not by the text. The message still quotes both keys
  // as written, the earlier one first.
  EXPECT_EQ(message_of(read_v("[v]\nKeyCalculator = \"Copy\"\n\"control:0xA\" = \"Paste\"\n", bindings)),
            "`KeyCalculator` and `control:0xA` name the same control; keep one");
  EXPECT_EQ(message_of(read_v("[v]\n\"control:0x0a\" = \"Copy\"\n\"control:0x000A\" = \"Paste\"\n", actions)),
            "`control:0x0a` and `control:0x000A` name the same control; keep one");
  // The later entry's value is read before the duplicate lookup.
  EXPECT_EQ(message_of(read_v("[v]\nKeyCalculator = \"Copy\"\n\"control:0xa\" = \"Nope\"\n", bindings)), untagged);
  // The unknown key is reported before its value is read.
  EXPECT_EQ(message_of(read_v("v = { Foo = 5 }", bindings)), "unknown button `Foo`");
  // The three button-keyed readers must refuse each of these non-table values with the same
  // expectation text.
  for (const std::string_view doc : {"v = \"Copy\"", "v = 5", "v = true", "v = [\"Copy\"]", "v = 1979-05-27"}) {
    for (const auto& m : {message_of(read_v(doc, bindings)), message_of(read_v(doc, actions)),
                          message_of(read_v(doc, directions))}) {
      EXPECT_THAT(m, HasSubstr("invalid type")) << doc;
      EXPECT_THAT(m, HasSubstr("a table keyed by button name")) << doc;
    }
  }
}

TEST(ButtonTables, DuplicateErrorPointsAtTheLaterKey) {
  const auto r = read_v("[v]\nKeyCalculator = \"Copy\"\n\"control:0xa\" = \"Paste\"\n",
                        [](const auto& v) { return read_button_action_table(v); });
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().position);
  EXPECT_EQ(r.error().position->line, 3u);
}

TEST(ButtonTables, ActionTablesUseThePlainActionReader) {
  // Outside a binding, a third array element of a target is ignored and a
  // payload-less action may be a one-entry table.
  const auto r = read_v(R"(v = { Back = { OpenApplication = ["/a/b", "B", "c"] }, Forward = { Copy = {} } })",
                        [](const auto& v) { return read_button_action_table(v); });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at(Form::Back), Action::open_application(*ApplicationTarget::from_wire({"/a/b", "B"})));
  EXPECT_EQ(r->at(Form::Forward), Action(ActionKind::Copy));
  // An action table passes on the reader's own message, where a binding table would give the
  // untagged text.
  EXPECT_THAT(message_of(read_v(R"(v = { Back = "Nope" })", [](const auto& v) { return read_button_action_table(v); })),
              HasSubstr("unknown variant `Nope`"));
}

TEST(DirectionTables, ReadAndReject) {
  auto read = [](const auto& v) { return read_direction_action_table(v); };
  const auto r = read_v(R"(v = { Click = "Copy", Up = { Copy = {} }, Left = "Undo" })", read);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (DirectionActionTable{{D::Up, ActionKind::Copy}, {D::Left, ActionKind::Undo}, {D::Click, ActionKind::Copy}}));

  const auto bad_key = read_v(R"(v = { up = "Copy" })", read);
  ASSERT_FALSE(bad_key);
  EXPECT_THAT(bad_key.error().message, HasSubstr("unknown variant `up`"));
  EXPECT_THAT(bad_key.error().message, HasSubstr("`Up`, `Down`, `Left`, `Right`, `Click`"));
  EXPECT_THAT(message_of(read_v(R"(v = ["Copy"])", read)), HasSubstr("a map"));
  EXPECT_THAT(message_of(read_v(R"(v = "Copy")", read)), HasSubstr("a map"));
  EXPECT_THAT(message_of(read_v("v = 1979-05-27", read)), HasSubstr("invalid type"));
  EXPECT_THAT(message_of(read_v(R"(v = { Up = "Nope" })", read)), HasSubstr("unknown variant `Nope`"));

  const auto nested = read_v(R"(v = { GestureButton = { Up = "Copy" }, Back = {} })",
                             [](const auto& v) { return read_button_direction_tables(v); });
  ASSERT_TRUE(nested) << nested.error().to_string();
  EXPECT_EQ(nested->at(Form::GestureButton), (DirectionActionTable{{D::Up, ActionKind::Copy}}));
  // A button with an empty direction table keeps its entry instead of being dropped, so at() finds
  // it.
  EXPECT_TRUE(nested->at(Form::Back).empty());
}

}  // namespace
