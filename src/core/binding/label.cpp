// Labels and injection requests of actions.
#include <fmt/format.h>

#include "core/binding/action.hpp"
#include "core/text.hpp"

namespace quillfen::core::binding {

namespace {

// Names a USB HID key usage for display. Letters, the digits 1 to 9 and the function keys are runs
// of consecutive usages and are computed by offset; the rest come from the switch. Once
// lower-cased, the names of known usages are words that key_usage in shortcut.cpp accepts, so
// changing one here can stop a displayed chord from being typed back in.
std::string key_name(std::uint8_t usage) {
  if (usage >= 4 && usage <= 29) return std::string(1, static_cast<char>('A' + (usage - 4)));
  // Usage 30 is "1" and 38 is "9". Zero comes after nine, at 39, so it does not fit this
  // arithmetic and has its own case.
  if (usage >= 30 && usage <= 38) return std::string(1, static_cast<char>('1' + (usage - 30)));
  if (usage >= 58 && usage <= 69) return fmt::format("F{}", usage - 57);
  // F13 to F20 form a second run, apart from F1 to F12, hence the other offset: 104 - 91 = 13 and
  // 111 - 91 = 20.
  if (usage >= 104 && usage <= 111) return fmt::format("F{}", usage - 91);
  switch (usage) {
    case 39: return "0";
    case 40: return "Enter";
    case 41: return "Escape";
    case 42: return "Backspace";
    case 43: return "Tab";
    case 44: return "Space";
    case 45: return "-";
    case 46: return "=";
    case 47: return "[";
    case 48: return "]";
    case 49: return "\\";
    case 51: return ";";
    case 52: return "'";
    case 53: return "`";
    case 54: return ",";
    case 55: return ".";
    case 56: return "/";
    case 74: return "Home";
    case 75: return "PageUp";
    case 76: return "Delete";
    case 77: return "End";
    case 78: return "PageDown";
    case 79: return "Right";
    case 80: return "Left";
    case 81: return "Down";
    case 82: return "Up";
    // A usage without a name stays identifiable by its number: 50 becomes "Usage 0x32".
    default: return fmt::format("Usage 0x{:02X}", usage);
  }
}

}  // namespace

// Writes the modifiers that are set, each followed by a plus sign, and then the key. Their order
// is that of the list below, not of the bit values. Modifiers 0x06 (Shift and Control) with usage
// 14 give "Ctrl+Shift+K"; with no modifier set the result is the bare key name.
std::string chord_label(std::uint8_t modifiers, std::uint8_t usage) {
  using namespace shortcut::modifier;
  std::string out;
  for (const auto& [bit, text] : {std::pair{Command, "Cmd"}, std::pair{Super, "Super"},
                                  std::pair{Control, "Ctrl"}, std::pair{Alt, "Alt"},
                                  std::pair{Shift, "Shift"}}) {
    if ((modifiers & bit) != 0) {
      out += text;
      out += '+';
    }
  }
  out += key_name(usage);
  return out;
}

// Maps the kind to one request, adding the action's own data where the kind carries some. A kind
// that does nothing gives Nothing, while a kind with no injected form gives NotInjected, so a
// caller can tell the two apart.
InjectedAction Action::injection() const& noexcept {
  using namespace injected;
  using K = ActionKind;
  const auto named = [](std::uint8_t index) { return InjectedAction{NamedShortcut{index}}; };
  const auto system = [](SystemFunction f) { return InjectedAction{System{f}}; };
  const auto media = [](MediaFunction f) { return InjectedAction{Media{f}}; };
  const auto scroll = [](std::int8_t h, std::int8_t v) { return InjectedAction{ScrollStep{h, v}}; };
  const auto button = [](MouseButtonIndex b) { return InjectedAction{MouseButton{b}}; };
  switch (kind_) {
    case K::None: return {Nothing{}};
    case K::LeftClick: return button(MouseButtonIndex::Left);
    case K::RightClick: return button(MouseButtonIndex::Right);
    case K::MiddleClick: return button(MouseButtonIndex::Middle);
    case K::MouseBack: return button(MouseButtonIndex::Back);
    case K::MouseForward: return button(MouseButtonIndex::Forward);
    case K::Copy:
    case K::Paste:
    case K::Cut:
    case K::Undo:
    case K::Redo:
    case K::SelectAll:
    case K::Find:
    case K::Save:
    case K::BrowserBack:
    case K::BrowserForward:
    case K::NewTab:
    case K::CloseTab:
    case K::ReopenTab:
    case K::NextTab:
    case K::PrevTab:
    case K::ReloadPage:
      // The index is the distance from Copy in the numbering of ActionKind, so Copy itself gives
      // 0. Renumbering or inserting kinds within this group changes which shortcut an index names.
      return named(static_cast<std::uint8_t>(number() - static_cast<std::uint8_t>(K::Copy)));
    case K::MissionControl: return system(SystemFunction::MissionControl);
    case K::AppExpose: return system(SystemFunction::AppExpose);
    case K::PreviousDesktop: return system(SystemFunction::PreviousDesktop);
    case K::NextDesktop: return system(SystemFunction::NextDesktop);
    case K::ShowDesktop: return system(SystemFunction::ShowDesktop);
    case K::LaunchpadShow: return system(SystemFunction::LaunchpadShow);
    case K::LockScreen: return system(SystemFunction::LockScreen);
    case K::Screenshot: return system(SystemFunction::Screenshot);
    case K::CaptureRegion: return system(SystemFunction::CaptureRegion);
    case K::Sleep: return system(SystemFunction::Sleep);
    case K::PlayPause: return media(MediaFunction::PlayPause);
    case K::NextTrack: return media(MediaFunction::NextTrack);
    case K::PrevTrack: return media(MediaFunction::PrevTrack);
    case K::VolumeUp: return media(MediaFunction::VolumeUp);
    case K::VolumeDown: return media(MediaFunction::VolumeDown);
    case K::MuteVolume: return media(MediaFunction::MuteVolume);
    // The horizontal step comes first and the vertical one second: up is +1 vertically and left is
    // -1 horizontally.
    case K::ScrollUp: return scroll(0, 1);
    case K::ScrollDown: return scroll(0, -1);
    case K::HorizontalScrollLeft: return scroll(-1, 0);
    case K::HorizontalScrollRight: return scroll(1, 0);
    // The dereference rests on the rule that an action of this kind holds a chord. The text and
    // workflow cases below rest on the same rule for their own data.
    case K::CustomShortcut: return {Shortcut{*chord()}};
    case K::HoldShortcut: return {HeldShortcut{*chord()}};
    case K::TypeText: return {Text{*text()}};
    case K::RunAppleScript: return {Script{*text()}};
    case K::RunShellCommand: return {ShellCommand{*text()}};
    case K::Workflow: return {WorkflowSteps{*steps()}};
    case K::CycleDpiPresets:
    case K::SetDpiPreset:
    case K::ToggleSmartShift:
    case K::ShowActionsRing:
    case K::OpenApplication:
      return {NotInjected{}};
  }
  // Reached only if kind_ holds a value that no case lists. The switch has no default, which lets
  // a compiler warn when a new kind is added without a case.
  return {Nothing{}};
}

std::string Action::label() const {
  using K = ActionKind;
  switch (kind_) {
    case K::None: return "Do Nothing";
    case K::LeftClick: return "Left Click";
    case K::RightClick: return "Right Click";
    case K::MiddleClick: return "Middle Click";
    case K::MouseBack: return "Back (Button 4)";
    case K::MouseForward: return "Forward (Button 5)";
    case K::Copy: return "Copy";
    case K::Paste: return "Paste";
    case K::Cut: return "Cut";
    case K::Undo: return "Undo";
    case K::Redo: return "Redo";
    case K::SelectAll: return "Select All";
    case K::Find: return "Find";
    case K::Save: return "Save";
    case K::BrowserBack: return "Browser Back";
    case K::BrowserForward: return "Browser Forward";
    case K::NewTab: return "New Tab";
    case K::CloseTab: return "Close Tab";
    case K::ReopenTab: return "Reopen Tab";
    case K::NextTab: return "Next Tab";
    case K::PrevTab: return "Previous Tab";
    case K::ReloadPage: return "Reload Page";
    case K::MissionControl: return "Mission Control";
    // The two escaped bytes are the UTF-8 form of an accented e, so the label does not depend on
    // the encoding of the source. A hex digit placed directly after them would be read as part of
    // the escape.
    case K::AppExpose: return "App Expos\xC3\xA9";
    case K::PreviousDesktop: return "Previous Desktop";
    case K::NextDesktop: return "Next Desktop";
    case K::ShowDesktop: return "Show Desktop";
    case K::LaunchpadShow: return "Launchpad";
    case K::LockScreen: return "Lock Screen";
    case K::Screenshot: return "Screenshot";
    case K::CaptureRegion: return "Capture Region";
    case K::PlayPause: return "Play / Pause";
    case K::NextTrack: return "Next Track";
    case K::PrevTrack: return "Previous Track";
    case K::VolumeUp: return "Volume Up";
    case K::VolumeDown: return "Volume Down";
    case K::MuteVolume: return "Mute";
    case K::CycleDpiPresets: return "Cycle DPI Presets";
    // Presets are stored from 0 and shown from 1, so stored preset 0 reads "DPI Preset 1".
    case K::SetDpiPreset: return fmt::format("DPI Preset {}", static_cast<unsigned>(*dpi_preset()) + 1);
    case K::ToggleSmartShift: return "Toggle SmartShift";
    case K::ScrollUp: return "Scroll Up";
    case K::ScrollDown: return "Scroll Down";
    case K::HorizontalScrollLeft: return "Scroll Left";
    case K::HorizontalScrollRight: return "Scroll Right";
    case K::CustomShortcut: return chord_label(chord()->modifiers, chord()->usage);
    case K::Sleep: return "Sleep";
    // The whole typed text becomes part of this label, which is why log_label handles this kind
    // itself.
    case K::TypeText: return "Type \"" + *text() + "\"";
    case K::RunAppleScript: return "Run AppleScript";
    case K::RunShellCommand: return "Run Command";
    case K::Workflow: return fmt::format("Workflow ({} steps)", steps()->size());
    case K::ShowActionsRing: return "Actions Ring";
    case K::OpenApplication: return "Open " + target()->display_name();
    case K::HoldShortcut: return "Hold " + chord_label(chord()->modifiers, chord()->usage);
  }
  return {};
}

std::string Action::log_label() const {
  // Typed text may be a password: logs only ever see its length.
  if (kind_ == ActionKind::TypeText) return fmt::format("Type ({} characters)", text::code_points(*text()));
  // Script and shell command labels are fixed words, so their contents do not appear here either.
  // Chords and application names do.
  return label();
}

}  // namespace quillfen::core::binding
