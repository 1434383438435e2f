// Every injectable action, executed through the entry, read back from the
// action device.
#include <gtest/gtest.h>

#include "core/binding/action.hpp"
#include "inject/inject.hpp"
#include "inject/linux/device.hpp"
#include "inject/support.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using K = ActionKind;

// Runs actions through execute and checks what each leaves behind: batches on the action device, a
// debug record, or a warning. Each test calls use_event_pipe before the first execute, so that
// take_batches can read the output back. The tables pair an action with its full expected result,
// and a fresh log capture per case keeps the records of one action apart from the next.
TEST(Dispatch, ActionsThatEmit) {
  use_event_pipe();
  struct Case {
    Action action;
    Batches expected;
  };
  // A click is two batches, press and release, each with its own report, while a scroll is one
  // batch because a relative axis has nothing to release. Positive values mean up and right,
  // negative ones down and left. In the custom shortcut 0x0A is Shift (0x02) plus Alt (0x08) and
  // 0x2B is Tab; in the held one 0x04 is Ctrl and 0x0E is K.
  const Case cases[] = {
      {K::LeftClick, {{key(BTN_LEFT, 1), syn}, {key(BTN_LEFT, 0), syn}}},
      {K::RightClick, {{key(BTN_RIGHT, 1), syn}, {key(BTN_RIGHT, 0), syn}}},
      {K::MiddleClick, {{key(BTN_MIDDLE, 1), syn}, {key(BTN_MIDDLE, 0), syn}}},
      {K::MouseBack, {{key(BTN_SIDE, 1), syn}, {key(BTN_SIDE, 0), syn}}},
      {K::MouseForward, {{key(BTN_EXTRA, 1), syn}, {key(BTN_EXTRA, 0), syn}}},
      {K::Copy, tap({KEY_LEFTCTRL, KEY_C})},
      {K::Paste, tap({KEY_LEFTCTRL, KEY_V})},
      {K::Cut, tap({KEY_LEFTCTRL, KEY_X})},
      {K::Undo, tap({KEY_LEFTCTRL, KEY_Z})},
      {K::Redo, tap({KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_Z})},
      {K::SelectAll, tap({KEY_LEFTCTRL, KEY_A})},
      {K::Find, tap({KEY_LEFTCTRL, KEY_F})},
      {K::Save, tap({KEY_LEFTCTRL, KEY_S})},
      {K::BrowserBack, tap({KEY_LEFTALT, KEY_LEFT})},
      {K::BrowserForward, tap({KEY_LEFTALT, KEY_RIGHT})},
      {K::NewTab, tap({KEY_LEFTCTRL, KEY_T})},
      {K::CloseTab, tap({KEY_LEFTCTRL, KEY_W})},
      {K::ReopenTab, tap({KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_T})},
      {K::NextTab, tap({KEY_LEFTCTRL, KEY_TAB})},
      {K::PrevTab, tap({KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_TAB})},
      {K::ReloadPage, tap({KEY_LEFTCTRL, KEY_R})},
      {K::PreviousDesktop, tap({KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFT})},
      {K::NextDesktop, tap({KEY_LEFTCTRL, KEY_LEFTALT, KEY_RIGHT})},
      {K::Screenshot, tap({KEY_SYSRQ})},
      {K::CaptureRegion, tap({KEY_SYSRQ})},
      {K::VolumeUp, tap({KEY_VOLUMEUP})},
      {K::VolumeDown, tap({KEY_VOLUMEDOWN})},
      {K::MuteVolume, tap({KEY_MUTE})},
      {K::ScrollUp, {{rel(REL_WHEEL, 3), syn}}},
      {K::ScrollDown, {{rel(REL_WHEEL, -3), syn}}},
      {K::HorizontalScrollLeft, {{rel(REL_HWHEEL, -3), syn}}},
      {K::HorizontalScrollRight, {{rel(REL_HWHEEL, 3), syn}}},
      {Action::custom_shortcut({0x0A, 0x2B}), tap({KEY_LEFTSHIFT, KEY_LEFTALT, KEY_TAB})},
      // Executed as a one-shot action, a held shortcut is one tap.
      {Action::hold_shortcut({0x04, 0x0E}), tap({KEY_LEFTCTRL, KEY_K})},
  };
  for (const auto& c : cases) {
    log::ScopedCapture logs;
    execute(c.action);
    EXPECT_EQ(take_batches(), c.expected) << c.action.label();
    // Looks for the emit failure alone, so other records do not fail the case.
    EXPECT_TRUE(logs.find("uinput action emit failed").empty());
  }
}

TEST(Dispatch, ActionsThatOnlyLogAtDebug) {
  use_event_pipe();
  struct Case {
    Action action;
    const char* message;  // none: nothing logged at all
  };
  // Two reasons for sending nothing: the action has no counterpart on Linux, or another layer
  // carries it out. K::None stands apart and must not log at all.
  const Case cases[] = {
      {K::None, nullptr},
      {K::MissionControl, "no Linux equivalent — action skipped"},
      {K::AppExpose, "no Linux equivalent — action skipped"},
      {K::ShowDesktop, "no Linux equivalent — action skipped"},
      {K::LaunchpadShow, "no Linux equivalent — action skipped"},
      {K::ToggleSmartShift, "device action handled by hook/HID layer"},
      {K::CycleDpiPresets, "device action handled by hook/HID layer"},
      {Action::set_dpi_preset(2), "device action handled by hook/HID layer"},
      {K::ShowActionsRing, "device action handled by hook/HID layer"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture logs;
    execute(c.action);
    EXPECT_TRUE(take_batches().empty()) << c.action.label();
    // Takes the whole list and not a search by message, so an extra record of whatever level also
    // fails the case.
    auto events = logs.events();
    if (c.message == nullptr) {
      EXPECT_TRUE(events.empty()) << c.action.label();
      // Leaves before the checks below, which index the first record.
      continue;
    }
    // Has to be an ASSERT: going on with an empty list would read past its end.
    ASSERT_EQ(events.size(), 1u) << c.action.label();
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "quillfen_inject::inject::linux");
    EXPECT_EQ(events[0].message, c.message);
    ASSERT_NE(events[0].field("action"), nullptr);
    // The record carries log_label(), not the label() used in the failure messages here.
    EXPECT_EQ(log::to_text(*events[0].field("action")), c.action.log_label());
  }
}

TEST(Dispatch, TypeTextWarnsWithTheCharacterCountAndNeverTheText) {
  use_event_pipe();
  log::ScopedCapture logs;
  // The escape \xa9 ends at the "s" because that is no hex digit; a letter from a to f there would
  // be taken into the escape.
  execute(Action::type_text("caf\xc3\xa9s"));  // five characters, six bytes
  EXPECT_TRUE(take_batches().empty());
  auto warns = logs.find("TypeText injection is not implemented on Linux yet");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  // The count is in characters: the two bytes c3 a9 count as one, so a byte count would give "6".
  EXPECT_EQ(log::to_text(*warns[0].field("chars")), "5");
  // Goes through the fields of all captured records, not just the warning. Searching for the first
  // three letters also catches text that was cut short.
  for (const auto& e : logs.events()) {
    for (const auto& f : e.fields) EXPECT_EQ(log::to_text(f.value).find("caf"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillfen::inject::testing
