/*
 * Builds an Action for each ActionKind and checks the two things derived from it: the request
 * returned by injection() and the text returned by label(). One table drives the main test and is
 * indexed by the numeric value of the kind, so its row order must follow the enumerators. Requests
 * hold views into the action they came from, which is why the tests keep each action in a named
 * local while they inspect its request. The remaining tests cover request numbers, labels with
 * payloads, log labels that hide typed text, and chord labels that parse back to the same chord.
 */
#include <gtest/gtest.h>

#include "core/binding/action.hpp"

namespace {

using namespace quillfen::core::binding;
using namespace quillfen::core::binding::injected;

// One action of every kind, payload kinds with a sample payload.
Action sample(ActionKind kind) {
  // Kinds listed here need data, so they go through their factory functions. The rest reach the
  // default branch, where the bare kind converts to an Action. A new kind with a payload needs its
  // own case here as well as a table row.
  switch (kind) {
    case ActionKind::SetDpiPreset: return Action::set_dpi_preset(2);
    // Modifier bit 0x10 is Super and usage 0x50 is the left arrow, hence the row text
    // "Super+Left".
    case ActionKind::CustomShortcut: return Action::custom_shortcut({0x10, 0x50});
    case ActionKind::HoldShortcut: return Action::hold_shortcut({0x04, 0x06});
    // The two escaped bytes are one UTF-8 letter, and the inner quotes show that label() puts the
    // text between quotes without escaping it.
    case ActionKind::TypeText: return Action::type_text("p\xC3\xA4ss \"w\"");
    case ActionKind::RunAppleScript: return Action::run_apple_script("beep");
    case ActionKind::RunShellCommand: return Action::run_shell_command("rm -rf ~/tmp");
    case ActionKind::Workflow:
      return Action::workflow({workflow::TypeText{"x"}, workflow::Delay{5}});
    case ActionKind::OpenApplication:
      // The result of from_wire is dereferenced unchecked, so this pair must stay acceptable to
      // it. The label uses the second string: "Open The GIMP".
      return Action::open_application(*ApplicationTarget::from_wire({"/usr/bin/gimp", "The GIMP"}));
    default: return kind;
  }
}

// Expected results for one kind. The label is a view, which is fine for string literals because
// they live as long as the program.
struct LabelRow {
  InjectedAction::Variant injected;
  std::string_view label;
};

// Compares two requests by alternative first and by payload second. Workflow steps are compared by
// count alone, so callers that care about their content must check it themselves.
bool same_request(const InjectedAction::Variant& a, const InjectedAction::Variant& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        // Cannot throw, because the equal indices checked above mean that b holds the same
        // alternative as a.
        const auto& y = std::get<T>(b);
        // The branches are chosen at compile time, since each alternative has different members.
        // Types without a branch, such as Nothing and NotInjected, are equal as soon as the
        // indices match.
        if constexpr (std::is_same_v<T, MouseButton>) return x.button == y.button;
        else if constexpr (std::is_same_v<T, NamedShortcut>) return x.index == y.index;
        else if constexpr (std::is_same_v<T, Shortcut> || std::is_same_v<T, HeldShortcut>) return x.chord == y.chord;
        else if constexpr (std::is_same_v<T, ScrollStep>) return x.horizontal == y.horizontal && x.vertical == y.vertical;
        else if constexpr (std::is_same_v<T, Media> || std::is_same_v<T, System>) return x.function == y.function;
        else if constexpr (std::is_same_v<T, Script>) return x.source == y.source;
        else if constexpr (std::is_same_v<T, ShellCommand>) return x.command == y.command;
        else if constexpr (std::is_same_v<T, Text>) return x.text == y.text;
        else if constexpr (std::is_same_v<T, WorkflowSteps>) return x.steps.size() == y.steps.size();
        else return true;
      },
      a);
}

TEST(ActionLabel, EveryKindHasItsRequestAndLabel) {
  using MB = MouseButtonIndex;
  using SF = SystemFunction;
  using MF = MediaFunction;
  // Row i belongs to the kind with value i. Too many rows fail to compile, while missing rows at
  // the end would be left with an empty label. The preset row reads "DPI Preset 3" because the
  // sample holds the zero-based preset 2.
  const LabelRow rows[action_kind_count] = {
      {Nothing{}, "Do Nothing"},
      {MouseButton{MB::Left}, "Left Click"},
      {MouseButton{MB::Right}, "Right Click"},
      {MouseButton{MB::Middle}, "Middle Click"},
      {MouseButton{MB::Back}, "Back (Button 4)"},
      {MouseButton{MB::Forward}, "Forward (Button 5)"},
      {NamedShortcut{0}, "Copy"},
      {NamedShortcut{1}, "Paste"},
      {NamedShortcut{2}, "Cut"},
      {NamedShortcut{3}, "Undo"},
      {NamedShortcut{4}, "Redo"},
      {NamedShortcut{5}, "Select All"},
      {NamedShortcut{6}, "Find"},
      {NamedShortcut{7}, "Save"},
      {NamedShortcut{8}, "Browser Back"},
      {NamedShortcut{9}, "Browser Forward"},
      {NamedShortcut{10}, "New Tab"},
      {NamedShortcut{11}, "Close Tab"},
      {NamedShortcut{12}, "Reopen Tab"},
      {NamedShortcut{13}, "Next Tab"},
      {NamedShortcut{14}, "Previous Tab"},
      {NamedShortcut{15}, "Reload Page"},
      {System{SF::MissionControl}, "Mission Control"},
      {System{SF::AppExpose}, "App Expos\xC3\xA9"},
      {System{SF::PreviousDesktop}, "Previous Desktop"},
      {System{SF::NextDesktop}, "Next Desktop"},
      {System{SF::ShowDesktop}, "Show Desktop"},
      {System{SF::LaunchpadShow}, "Launchpad"},
      {System{SF::LockScreen}, "Lock Screen"},
      {System{SF::Screenshot}, "Screenshot"},
      {System{SF::CaptureRegion}, "Capture Region"},
      {Media{MF::PlayPause}, "Play / Pause"},
      {Media{MF::NextTrack}, "Next Track"},
      {Media{MF::PrevTrack}, "Previous Track"},
      {Media{MF::VolumeUp}, "Volume Up"},
      {Media{MF::VolumeDown}, "Volume Down"},
      {Media{MF::MuteVolume}, "Mute"},
      {NotInjected{}, "Cycle DPI Presets"},
      {NotInjected{}, "DPI Preset 3"},
      {NotInjected{}, "Toggle SmartShift"},
      {ScrollStep{0, 1}, "Scroll Up"},
      {ScrollStep{0, -1}, "Scroll Down"},
      {ScrollStep{-1, 0}, "Scroll Left"},
      {ScrollStep{1, 0}, "Scroll Right"},
      {Shortcut{{0x10, 0x50}}, "Super+Left"},
      {System{SF::Sleep}, "Sleep"},
      {Text{"p\xC3\xA4ss \"w\""}, "Type \"p\xC3\xA4ss \"w\"\""},
      {Script{"beep"}, "Run AppleScript"},
      {ShellCommand{"rm -rf ~/tmp"}, "Run Command"},
      {WorkflowSteps{}, "Workflow (2 steps)"},
      {NotInjected{}, "Actions Ring"},
      {NotInjected{}, "Open The GIMP"},
      {HeldShortcut{{0x04, 0x06}}, "Hold Ctrl+C"},
  };
  // Relies on the kinds being numbered from zero without gaps, as the counter is cast straight to
  // ActionKind.
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    // Must outlive the request below, which points into this action's payload.
    const Action action = sample(static_cast<ActionKind>(i));
    const InjectedAction request = action.injection();
    EXPECT_EQ(request.value.index(), rows[i].injected.index()) << name(action.kind());
    if (action.kind() == ActionKind::Workflow) {
      // The row holds an empty step list, so same_request would see 2 steps against 0. Comparing
      // the data pointers is stricter anyway: it shows that the steps are borrowed and not copied.
      EXPECT_EQ(std::get<WorkflowSteps>(request.value).steps.data(), action.steps()->data());
    } else {
      EXPECT_TRUE(same_request(request.value, rows[i].injected)) << name(action.kind());
    }
    // Number 11 lies between System (10) and Text (12), and no action may produce a request that
    // reports it.
    EXPECT_NE(request.kind(), static_cast<InjectedKind>(11));
    EXPECT_EQ(action.label(), rows[i].label) << name(action.kind());
  }
}

// Compares addresses, not characters, so a request that copied an equal string would fail. The
// actions are locals because the views would dangle once their action was destroyed.
TEST(ActionLabel, RequestsBorrowTheActionsPayload) {
  const Action text = Action::type_text("secret");
  EXPECT_EQ(std::get<Text>(text.injection().value).text.data(), text.text()->data());
  const Action cmd = Action::run_shell_command("echo");
  EXPECT_EQ(std::get<ShellCommand>(cmd.injection().value).command.data(), cmd.text()->data());
}

TEST(ActionLabel, KindNumbersAreFixed) {
  // Default payloads are enough here, because kind() is expected to follow from the alternative
  // held.
  const std::pair<InjectedAction, InjectedKind> cases[] = {
      {{Script{}}, InjectedKind::Script},         {{ShellCommand{}}, InjectedKind::ShellCommand},
      {{WorkflowSteps{}}, InjectedKind::WorkflowSteps}, {{Nothing{}}, InjectedKind::Nothing},
      {{Text{}}, InjectedKind::Text},             {{NotInjected{}}, InjectedKind::NotInjected},
  };
  for (const auto& [request, kind] : cases) EXPECT_EQ(request.kind(), kind);
  // Checked while compiling, so inserting or reordering enumerators ahead of these breaks the
  // build.
  static_assert(static_cast<int>(InjectedKind::System) == 10);
  static_assert(static_cast<int>(InjectedKind::Text) == 12);
  static_assert(static_cast<int>(InjectedKind::NotInjected) == 13);
}

// Preset labels count from one, and index 255 must give 256 and not wrap to 0 in eight bits. Empty
// text keeps its quotes, and the word "steps" does not change for a single step.
TEST(ActionLabel, PayloadLabels) {
  EXPECT_EQ(Action::set_dpi_preset(0).label(), "DPI Preset 1");
  EXPECT_EQ(Action::set_dpi_preset(255).label(), "DPI Preset 256");
  EXPECT_EQ(Action::type_text("").label(), "Type \"\"");
  EXPECT_EQ(Action::workflow({}).label(), "Workflow (0 steps)");
  EXPECT_EQ(Action::workflow({workflow::Delay{1}}).label(), "Workflow (1 steps)");
  EXPECT_EQ(Action::hold_shortcut(*parse_key_chord("ctrl+c")).label(), "Hold Ctrl+C");
  EXPECT_EQ(Action::custom_shortcut(*parse_key_chord("super+left")).label(), "Super+Left");
}

// The log form gives the length of typed text instead of the text. Length is counted in
// characters, not bytes: the third case has 8 bytes but 5 characters. A workflow reports its step
// count, so text nested in a step stays hidden too.
TEST(ActionLabel, LogLabelNeverCarriesTypedText) {
  const std::pair<Action, std::string_view> cases[] = {
      {Action::type_text("hunter2"), "Type (7 characters)"},
      {Action::type_text(""), "Type (0 characters)"},
      {Action::type_text("p\xC3\xA4ss\xE2\x82\xAC"), "Type (5 characters)"},
      {Action(ActionKind::Copy), "Copy"},
      {Action::workflow({workflow::TypeText{"hunter2"}}), "Workflow (1 steps)"},
  };
  for (const auto& [action, text] : cases) {
    EXPECT_EQ(action.log_label(), text);
    // Formatting an action with fmt must give the log form, so that printing one does not reveal
    // its text.
    EXPECT_EQ(fmt::format("{}", action), text);
  }
}

// Modifiers appear as Cmd, Super, Ctrl, Alt, Shift, which differs from their bit order. For
// example 0x06 is Ctrl (0x04) plus Shift (0x02), and usage 14 is ten past A (4), so K. Bit 0x20
// adds no name, and a usage without a name is shown as two hex digits.
TEST(ChordLabel, NamesModifiersInFixedOrderThenTheKey) {
  const std::tuple<std::uint8_t, std::uint8_t, std::string_view> cases[] = {
      {0x06, 14, "Ctrl+Shift+K"},
      {0x1F, 4, "Cmd+Super+Ctrl+Alt+Shift+A"},
      {0x00, 41, "Escape"},
      {0x00, 70, "Usage 0x46"},
      {0x00, 57, "Usage 0x39"},
      {0x00, 0, "Usage 0x00"},
      {0x00, 0xFF, "Usage 0xFF"},
      {0x08, 0x35, "Alt+`"},
      {0x00, 49, "\\"},
      {0x00, 52, "'"},
      {0x00, 39, "0"},
      {0x00, 38, "9"},
      {0x00, 58, "F1"},
      {0x00, 69, "F12"},
      {0x00, 104, "F13"},
      {0x00, 111, "F20"},
      {0x00, 75, "PageUp"},
      {0x00, 78, "PageDown"},
      {0x20, 44, "Space"},
  };
  for (const auto& [mods, usage, text] : cases) EXPECT_EQ(chord_label(mods, usage), text);
}

TEST(ChordLabel, EveryParsableKeyLabelsBackToItself) {
  // The label of a parsed chord parses to the same chord.
  int round_trips = 0;
  // An int counter is needed, as an eight-bit one would wrap from 255 to 0 and loop forever.
  for (int usage = 0; usage < 256; ++usage) {
    // 0x1F sets all five modifiers, so each round trip also covers their names.
    const std::string label = chord_label(0x1F, static_cast<std::uint8_t>(usage));
    const auto parsed = parse_key_chord(label);
    // Labels such as "Usage 0x46" are not part of the chord grammar, so those usages are skipped.
    if (!parsed) continue;
    EXPECT_EQ(*parsed, (KeyChord{0x1F, static_cast<std::uint8_t>(usage)})) << label;
    // Without this count the test would pass even if the parser rejected every label. The expected
    // total is 81.
    ++round_trips;
  }
  // Every key of the chord grammar: 0x04-0x31, 0x33-0x38, F1-F12, 0x4A-0x52, F13-F20.
  EXPECT_EQ(round_trips, 46 + 6 + 12 + 9 + 8);
}

}  // namespace
