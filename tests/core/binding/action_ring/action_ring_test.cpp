/*
 * Pins down how Actions Ring settings are read from TOML and how a layout is picked for the active
 * application. A config holds a default layout and per-application ones, a layout maps ring
 * positions to entries, and an entry wraps an action that has passed RingAction's checks, so a bad
 * action deep inside makes the whole read fail. Tests feed small documents to the reader of one
 * level and compare either the resulting value or part of the error text. Those texts and the
 * accepted spellings are therefore fixed by these tests.
 */
#include "core/binding/action_ring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/binding/toml_value.hpp"

namespace {

using namespace quillfen::core::binding;
using namespace quillfen::core::binding::action_ring;
using quillfen::test::message_of;
using quillfen::test::read_v;
using ::testing::HasSubstr;
using P = RingPosition;

// These helpers hand a document to read_v together with the reader of one type. The value under
// test sits under the key v, which is also why error paths begin with v.
auto read_entry(std::string_view doc) { return read_v(doc, [](const auto& v) { return ActionRingEntry::deserialize(v); }); }
auto read_layout(std::string_view doc) { return read_v(doc, [](const auto& v) { return ActionRingLayout::deserialize(v); }); }
auto read_config(std::string_view doc) { return read_v(doc, [](const auto& v) { return ActionRingConfig::deserialize(v); }); }

// Dereferences the result of create unchecked, so pass just actions that a ring accepts, not None
// or ShowActionsRing. An absent label and an empty one are different values.
ActionRingEntry entry(Action a, std::optional<RingIcon> icon = {}, std::optional<std::string> label = {}) {
  return {*RingAction::create(std::move(a)), icon, std::move(label)};
}

TEST(RingNames, PositionsAndIconsRoundTrip) {
  // Casting the index works because the enumerators run without gaps from 0, in the same order as
  // the name table.
  for (std::size_t i = 0; i < ring_position_count; ++i) {
    EXPECT_EQ(parse_ring_position(name(static_cast<RingPosition>(i))), static_cast<RingPosition>(i));
  }
  for (std::size_t i = 0; i < ring_icon_count; ++i) {
    EXPECT_EQ(parse_ring_icon(name(static_cast<RingIcon>(i))), static_cast<RingIcon>(i));
  }
  // The round trip alone would still pass if the order of names and enumerators changed together;
  // the first and last names tie down the ends.
  EXPECT_EQ(ring_position_names.front(), "Top");
  EXPECT_EQ(ring_position_names.back(), "TopLeft");
  EXPECT_EQ(ring_icon_names.front(), "Pointer");
  EXPECT_EQ(ring_icon_names.back(), "Ban");
  // Names match by case and as a whole: Reload is an icon, ReloadPage is not.
  EXPECT_FALSE(parse_ring_position("top"));
  EXPECT_FALSE(parse_ring_icon("ReloadPage"));
  EXPECT_FALSE(parse_ring_icon("PrevTab"));
}

TEST(RingNames, ReadersAcceptEveryName) {
  for (std::size_t i = 0; i < ring_icon_count; ++i) {
    // Doubled braces are fmt's escape for single ones, so the first round reads v = { action =
    // "Copy", icon = "Pointer" }.
    const auto r = read_entry(fmt::format(R"(v = {{ action = "Copy", icon = "{}" }})", ring_icon_names[i]));
    ASSERT_TRUE(r) << ring_icon_names[i];
    EXPECT_EQ(r->icon, static_cast<RingIcon>(i));
  }
  for (std::size_t i = 0; i < ring_position_count; ++i) {
    const auto r = read_layout(fmt::format(R"(v = {{ slots = {{ {} = ["Copy"] }} }})", ring_position_names[i]));
    ASSERT_TRUE(r) << ring_position_names[i];
    ASSERT_EQ(r->slots.size(), 1u);
    EXPECT_EQ(r->slots.begin()->first, static_cast<RingPosition>(i));
  }
}

TEST(RingAction, RefusesNoneAndTheRingItself) {
  // A slot that does nothing is expressed by leaving it out, and a ring that opened itself would
  // have no end, so both kinds are refused with errors of their own.
  EXPECT_EQ(RingAction::create(ActionKind::None).error(), ActionRingError::EmptyAction);
  EXPECT_EQ(RingAction::create(ActionKind::ShowActionsRing).error(), ActionRingError::RecursiveTrigger);
  EXPECT_EQ(to_string(ActionRingError::EmptyAction), "Do Nothing is represented by an empty Actions Ring slot");
  EXPECT_EQ(to_string(ActionRingError::RecursiveTrigger), "Show Actions Ring cannot be assigned inside an Actions Ring");
  EXPECT_EQ(debug(ActionRingError::EmptyAction), "EmptyAction");
  EXPECT_EQ(debug(ActionRingError::RecursiveTrigger), "RecursiveTrigger");
  int accepted = 0;
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    const auto kind = static_cast<ActionKind>(i);
    // Kinds with a payload can't be built from the kind alone; a few are tried with real payloads
    // after the loop.
    if (has_payload(kind) || kind == ActionKind::None || kind == ActionKind::ShowActionsRing) continue;
    const auto r = RingAction::create(kind);
    ASSERT_TRUE(r) << name(kind);
    EXPECT_EQ(r->action(), Action(kind));
    ++accepted;
  }
  // The fixed total makes a change to the set of kinds without payload show up here, so that
  // someone decides whether the new kind belongs in a ring.
  EXPECT_EQ(accepted, 43);
  // The payload is not judged: even a workflow without steps is accepted.
  for (const auto& a : {Action::type_text("x"), Action::set_dpi_preset(1), Action::workflow({}),
                        Action::open_application(*ApplicationTarget::from_wire({"/bin/x", ""}))}) {
    EXPECT_TRUE(RingAction::create(a)) << a.label();
  }
}

TEST(RingEntry, ReadsTableAndArrayForms) {
  // Each pair must give the same entry whichever form is used. A table takes its keys in any
  // order; an array goes by position as action, icon, label, may stop early, and has its surplus
  // elements ignored. An icon may also be a one-key table with an empty value, so { Star = {} }
  // equals "Star". An empty label stays set.
  const std::pair<std::string_view, ActionRingEntry> cases[] = {
      {R"(v = { action = "Copy" })", entry(ActionKind::Copy)},
      {R"(v = { label = "", icon = "Reload", action = { TypeText = "hi" } })",
       entry(Action::type_text("hi"), RingIcon::Reload, "")},
      {R"(v = { action = "Copy", icon = { Star = {} } })", entry(ActionKind::Copy, RingIcon::Star)},
      {R"(v = { action = "Copy", icon = { Star = [] } })", entry(ActionKind::Copy, RingIcon::Star)},
      {R"(v = ["Undo"])", entry(ActionKind::Undo)},
      {R"(v = ["Undo", "Ban", "No", "ignored"])", entry(ActionKind::Undo, RingIcon::Ban, "No")},
      {"[v]\naction = { SetDpiPreset = 3 }\nlabel = \"Fast\"\n", entry(Action::set_dpi_preset(3), {}, "Fast")},
  };
  for (const auto& [doc, expected] : cases) {
    const auto r = read_entry(doc);
    ASSERT_TRUE(r) << doc << ": " << r.error().to_string();
    EXPECT_EQ(*r, expected) << doc;
  }
}

TEST(RingEntry, Rejects) {
  // Tables are stricter than arrays: an unknown key is an error, whereas a fourth array element is
  // not. An array without elements fails too, since the action has no default.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(v = { action = "None" })",
       "Do Nothing is represented by an empty Actions Ring slot Expected valid RingAction"},
      {R"(v = { action = "ShowActionsRing" })",
       "Show Actions Ring cannot be assigned inside an Actions Ring Expected valid RingAction"},
      {R"(v = { action = "copy" })", "unknown variant `copy`"},
      {R"(v = { icon = "Star" })", "missing field `action`"},
      // A missing action is reported after the keys present were read.
      {R"(v = { icon = "Nope" })", "unknown variant `Nope`"},
      {R"(v = { label = 5 })", "invalid type"},
      {R"(v = { action = "Copy", icon = "ReloadPage" })", "unknown variant `ReloadPage`"},
      {R"(v = { action = "Copy", icon = 3 })", "wanted string or table"},
      {R"(v = { action = "Copy", colour = "red" })", "unknown field `colour`"},
      {R"(v = [])", "invalid length 0, expected struct ActionRingEntry with 3 elements"},
      {R"(v = "Copy")", "struct ActionRingEntry"},
      {R"(v = 1)", "struct ActionRingEntry"},
  };
  for (const auto& [doc, message] : cases) {
    const auto r = read_entry(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().message, HasSubstr(message)) << doc;
  }
  // The message must also name the permitted keys, so that a user can correct the file from the
  // error alone.
  const auto unknown = read_entry(R"(v = { action = "Copy", colour = "red" })");
  EXPECT_THAT(unknown.error().message, HasSubstr("`action`, `icon`, `label`"));
  const auto icon = read_entry(R"(v = { action = "Copy", icon = "Nope" })");
  // The first and last icon names stand for the whole list that the message should offer.
  EXPECT_THAT(icon.error().message, HasSubstr("`Pointer`"));
  EXPECT_THAT(icon.error().message, HasSubstr("`Ban`"));
}

TEST(RingLayout, ReadsSlotsInPositionOrder) {
  const auto r = read_layout(R"(v = { slots = { Left = { action = "Undo" }, Top = { action = "Cut" } } })");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->slots.size(), 2u);
  // Left is written first but Top comes out first: slots are ordered by position and not by their
  // place in the document.
  EXPECT_EQ(r->slots.begin()->first, P::Top);
  EXPECT_EQ(*r, (ActionRingLayout{{{P::Top, entry(ActionKind::Cut)}, {P::Left, entry(ActionKind::Undo)}}}));

  // An absent slots key means an empty layout here and not the built-in one; the built-in layout
  // comes in just at the config level.
  for (const std::string_view empty : {"v = { slots = {} }", "v = {}", "v = []", "v = [{}]"}) {
    const auto e = read_layout(empty);
    ASSERT_TRUE(e) << empty << ": " << e.error().to_string();
    EXPECT_TRUE(e->slots.empty()) << empty;
  }
  // In array form the first element is the slots map itself, with no slots key around it. Later
  // elements are ignored.
  const auto array_form = read_layout(R"(v = [{ Bottom = ["PlayPause"] }, "ignored"])");
  ASSERT_TRUE(array_form) << array_form.error().to_string();
  EXPECT_EQ(array_form->slots.at(P::Bottom), entry(ActionKind::PlayPause));

  // The same content through a dotted table header, the way a settings file is likely to spell it.
  const auto config_path = read_v("[v.slots.Top]\naction = \"Cut\"\n",
                                  [](const auto& v) { return ActionRingLayout::deserialize(v); });
  ASSERT_TRUE(config_path);
  EXPECT_EQ(config_path->slots.at(P::Top), entry(ActionKind::Cut));
}

TEST(RingLayout, Rejects) {
  // The layout may be written as an array, but slots may not: it has to be a map with exact
  // position names.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(v = { slots = { top = { action = "Cut" } } })", "unknown variant `top`"},
      {R"(v = { slots = { Top = { action = "Cut" } }, name = "x" })", "unknown field `name`"},
      {R"(v = { slots = [] })", "a map"},
      {R"(v = { slots = "Top" })", "a map"},
      {R"(v = "x")", "struct ActionRingLayout"},
      {R"(v = 2)", "struct ActionRingLayout"},
      {R"(v = false)", "struct ActionRingLayout"},
      {R"(v = { slots = { Top = { action = "None" } } })", "Expected valid RingAction"},
  };
  for (const auto& [doc, message] : cases) {
    const auto r = read_layout(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().message, HasSubstr(message)) << doc;
  }
  EXPECT_THAT(message_of(read_layout(R"(v = { slots = { top = { action = "Cut" } } })")),
              HasSubstr("`Top`, `TopRight`, `Right`, `BottomRight`, `Bottom`, `BottomLeft`, `Left`, `TopLeft`"));
}

TEST(RingLayout, ErrorCarriesTheKeyPath) {
  const auto r = read_v("[v.slots.Top]\naction = \"None\"\n", [](const auto& v) { return ActionRingLayout::deserialize(v); });
  ASSERT_FALSE(r);
  // The path reaches down to the field that was refused, so an error in a long file can be
  // located.
  EXPECT_EQ(r.error().path_text(), "v.slots.Top.action");
}

TEST(RingLayout, BuiltInDefault) {
  // Lists all eight positions clockwise from Top, one entry each without icon or label, so a
  // change to the built-in layout has to be made here as well.
  const ActionRingLayout expected{{
      {P::Top, entry(ActionKind::Cut)},
      {P::TopRight, entry(ActionKind::Copy)},
      {P::Right, entry(ActionKind::Paste)},
      {P::BottomRight, entry(ActionKind::BrowserForward)},
      {P::Bottom, entry(ActionKind::PlayPause)},
      {P::BottomLeft, entry(ActionKind::BrowserBack)},
      {P::Left, entry(ActionKind::Undo)},
      {P::TopLeft, entry(ActionKind::Redo)},
  }};
  EXPECT_EQ(default_layout(), expected);
  EXPECT_EQ(default_layout(), default_layout());
}

TEST(RingConfig, DefaultsAndForms) {
  const ActionRingConfig defaults;
  EXPECT_TRUE(defaults.enabled);
  EXPECT_TRUE(defaults.haptics);
  // A config that was never read from a file already carries the built-in layout, not an empty
  // one.
  EXPECT_EQ(defaults.default_layout, default_layout());
  EXPECT_TRUE(defaults.per_app.empty());

  // Reading an empty table or array must give the same value as default construction, so the two
  // sets of defaults can't drift apart.
  EXPECT_EQ(*read_config("v = {}"), defaults);
  EXPECT_EQ(*read_config("v = []"), defaults);

  // Each missing key falls back on its own: turning the ring off leaves haptics and the layout at
  // their defaults.
  const auto disabled = read_config("v = { enabled = false }");
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(disabled->enabled);
  EXPECT_TRUE(disabled->haptics);
  EXPECT_EQ(disabled->default_layout, default_layout());
  EXPECT_EQ(*read_config("v = [false]"), *disabled);

  // A layout that is present replaces the built-in one and is not merged with it, so an empty
  // table really clears all eight slots.
  const auto empty_default = read_config("v = { default = {} }");
  ASSERT_TRUE(empty_default);
  EXPECT_TRUE(empty_default->default_layout.slots.empty());

  const auto full = read_config(R"(
[v]
haptics = false
[v.default.slots.Top]
action = "Copy"
[v.per_app."exe:setup.exe"]
[v.per_app."org.Gnome.App".slots]
Left = { action = "Undo" }
[v.per_app."org.gnome.app"]
slots = { Right = ["Redo"] }
)");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_FALSE(full->haptics);
  EXPECT_EQ(full->default_layout, (ActionRingLayout{{{P::Top, entry(ActionKind::Copy)}}}));
  // The header with no body still creates an entry with an empty layout, and the two keys that
  // differ just in case stay apart, which makes three.
  ASSERT_EQ(full->per_app.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& [key, layout] : full->per_app) keys.push_back(key);
  // Keys come out in byte order, where the capital G sorts before the small g.
  EXPECT_EQ(keys, (std::vector<std::string>{"exe:setup.exe", "org.Gnome.App", "org.gnome.app"}));

  // By position: enabled, haptics, default, per_app. The fifth element is ignored.
  const auto array_form = read_config(R"(v = [true, false, { slots = {} }, { "a" = {} }, "ignored"])");
  ASSERT_TRUE(array_form) << array_form.error().to_string();
  EXPECT_FALSE(array_form->haptics);
  EXPECT_TRUE(array_form->default_layout.slots.empty());
  EXPECT_EQ(array_form->per_app.count("a"), 1u);
}

TEST(RingConfig, Rejects) {
  // Booleans are not converted from strings or numbers, and a bare true is no shorthand for the
  // config, although [true] would be read. The last case shows an error from an action coming up
  // unchanged through entry, layout and config.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(v = { enabled = "false" })", "invalid type"},
      {R"(v = { haptics = 1 })", "invalid type"},
      {R"(v = { per_app = [] })", "a map"},
      {R"(v = { per_app = "x" })", "a map"},
      {R"(v = { colour = 1 })", "unknown field `colour`"},
      {R"(v = "on")", "struct ActionRingConfig"},
      {R"(v = 1)", "struct ActionRingConfig"},
      {R"(v = true)", "struct ActionRingConfig"},
      {R"(v = { per_app = { "a" = { slots = { Top = { action = "ShowActionsRing" } } } } })",
       "Show Actions Ring cannot be assigned inside an Actions Ring Expected valid RingAction"},
  };
  for (const auto& [doc, message] : cases) {
    const auto r = read_config(doc);
    ASSERT_FALSE(r) << doc;
    EXPECT_THAT(r.error().message, HasSubstr(message)) << doc;
  }
  EXPECT_THAT(message_of(read_config(R"(v = { colour = 1 })")), HasSubstr("`enabled`, `haptics`, `default`, `per_app`"));
}

TEST(RingConfig, EqualityIgnoresWrittenOrder) {
  // The two documents differ just in the order of applications and slots, which the sorted maps
  // even out.
  const auto a = read_config(R"(v = { per_app = { b = {}, a = { slots = { Left = ["Undo"], Top = ["Cut"] } } } })");
  const auto b = read_config(R"(v = { per_app = { a = { slots = { Top = ["Cut"], Left = ["Undo"] } }, b = {} } })");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  // Adds nothing but an icon to one slot, so the comparison has to reach into the entries to see
  // it.
  const auto c = read_config(R"(v = { per_app = { a = { slots = { Top = ["Cut", "Star"], Left = ["Undo"] } }, b = {} } })");
  EXPECT_NE(*a, *c);
}

TEST(RingConfig, LayoutForTheActiveApplication) {
  // The keys overlap on purpose: setup.exe occurs both as an exe: key and as a bare name, and the
  // tool both as a full path and as an exe: key. Where layouts must be told apart by position,
  // each puts its one slot in a different place.
  const auto config = read_config(R"(
[v.default.slots]
Top = ["Cut"]
[v.per_app."exe:setup.exe"]
slots = { Left = ["Undo"] }
[v.per_app."Setup.EXE"]
slots = { Right = ["Redo"] }
[v.per_app."org.example.Empty"]
[v.per_app."C:\\Apps\\Tool.EXE"]
slots = { Bottom = ["Copy"] }
[v.per_app."exe:tool.exe"]
slots = { Bottom = ["Paste"] }
)");
  ASSERT_TRUE(config) << config.error().to_string();
  // Reduces a lookup to the position of the first slot, which is enough to tell which layout was
  // picked. Null and empty layouts both give nullopt, so those cases are checked directly further
  // down.
  const auto pos = [&](std::optional<std::string_view> app) {
    const auto* layout = config->layout_for(app);
    return layout == nullptr || layout->slots.empty() ? std::optional<P>() : layout->slots.begin()->first;
  };
  EXPECT_EQ(pos(std::nullopt), P::Top);
  // An application without a matching key gets the default layout, just as when no application is
  // known.
  EXPECT_EQ(pos("org.unknown"), P::Top);
  // No key equals the full path, so its file name is taken, lowercased and looked up with the
  // prefix: Setup.EXE becomes exe:setup.exe, whose slot is Left.
  EXPECT_EQ(pos("/opt/installer/Setup.EXE"), P::Left);
  // A backslash separates directories too, whatever platform the test runs on.
  EXPECT_EQ(pos("D:\\dl\\Setup.EXE"), P::Left);
  EXPECT_EQ(pos("Setup.EXE"), P::Right);  // exact key only, no separator
  EXPECT_EQ(pos("C:\\Apps\\Tool.EXE"), P::Bottom);
  // Both candidate layouts use Bottom, so the action decides: Copy shows that the exact path won
  // over exe:tool.exe, which holds Paste.
  EXPECT_EQ(config->layout_for("C:\\Apps\\Tool.EXE")->slots.begin()->second, entry(ActionKind::Copy));
  EXPECT_EQ(pos("C:\\Apps\\.exe"), P::Top);
  // The whole file name counts, so a name that merely contains setup.exe doesn't pick up its
  // layout.
  EXPECT_EQ(pos("C:\\Apps\\setup.exe.bak"), P::Top);
  // An empty per-app layout is used as it is.
  const auto* empty = config->layout_for("org.example.Empty");
  // Not null and without slots: falling back to the default would have shown Top.
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->slots.empty());

  ActionRingConfig off;
  off.enabled = false;
  // When the ring is disabled the result is null with or without an application, even though a
  // default layout exists. Callers must check for null, which is distinct from an enabled ring
  // whose layout is empty.
  EXPECT_EQ(off.layout_for(std::nullopt), nullptr);
  EXPECT_EQ(off.layout_for("x"), nullptr);
}

}  // namespace
