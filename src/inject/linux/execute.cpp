/*
 * Turns an action into its injection request and visits it with Dispatch, where the request's type
 * picks the overload. Keys, buttons and wheel steps go to the action device; playback commands,
 * screen lock and sleep go to their own helpers; text, scripts, shell commands and workflows go to
 * the launch helpers. The overloads return nothing, so a failure does not reach the caller.
 */
#include "inject/linux/execute.hpp"

#include "inject/linux/device.hpp"
#include "inject/linux/launch.hpp"
#include "inject/linux/logind.hpp"
#include "inject/linux/media.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

namespace in = core::binding::injected;

// One overload per request kind and no catch-all, so a new kind does not
// compile until it is handled here.
struct Dispatch {
  // Borrowed from execute for the length of the visit, and read only for log labels.
  const core::binding::Action& action;

  void operator()(const in::Nothing&) const {}

  void operator()(const in::MouseButton& b) const {
    // The button's number is an offset from BTN_LEFT, so its enum must keep the kernel's order: 0
    // gives BTN_LEFT, 1 BTN_RIGHT, 2 BTN_MIDDLE.
    const auto code = static_cast<std::uint16_t>(BTN_LEFT + static_cast<int>(b.button));
    // A click is a press and a release in two batches.
    emit_events(EventBatch{make_event(EV_KEY, code, 1), sync_report()});
    emit_events(EventBatch{make_event(EV_KEY, code, 0), sync_report()});
  }

  void operator()(const in::NamedShortcut& s) const {
    // An index past the last text does nothing, and neither does a text that fails to parse.
    if (s.index >= named_shortcuts.size()) return;
    if (auto chord = core::binding::parse_key_chord(named_shortcuts[s.index])) {
      tap_chord(chord->modifiers, chord->usage);
    }
  }

  void operator()(const in::Shortcut& s) const { tap_chord(s.chord.modifiers, s.chord.usage); }
  // As a one-shot action a held shortcut is a tap; holding belongs to the
  // button lifecycle.
  void operator()(const in::HeldShortcut& s) const { tap_chord(s.chord.modifiers, s.chord.usage); }

  void operator()(const in::ScrollStep& s) const {
    // One step is three wheel notches: a vertical of -1 sends REL_WHEEL -3. Each axis gets its own
    // report, and a zero axis sends nothing.
    if (s.vertical != 0) emit_events(EventBatch{make_event(EV_REL, REL_WHEEL, 3 * s.vertical), sync_report()});
    if (s.horizontal != 0) {
      emit_events(EventBatch{make_event(EV_REL, REL_HWHEEL, 3 * s.horizontal), sync_report()});
    }
  }

  void operator()(const in::Media& m) const {
    using F = in::MediaFunction;
    switch (m.function) {
      case F::PlayPause: return mpris_command("PlayPause");
      case F::NextTrack: return mpris_command("Next");
      case F::PrevTrack: return mpris_command("Previous");
      case F::VolumeUp: return tap_keys({}, KEY_VOLUMEUP);
      case F::VolumeDown: return tap_keys({}, KEY_VOLUMEDOWN);
      case F::MuteVolume: return tap_keys({}, KEY_MUTE);
    }
  }

  void operator()(const in::System& s) const {
    using F = in::SystemFunction;
    switch (s.function) {
      case F::PreviousDesktop: return tap_keys({KEY_LEFTCTRL, KEY_LEFTALT}, KEY_LEFT);
      case F::NextDesktop: return tap_keys({KEY_LEFTCTRL, KEY_LEFTALT}, KEY_RIGHT);
      // Both send the Print Screen key; what it captures is up to the desktop.
      case F::Screenshot:
      case F::CaptureRegion: return tap_keys({}, KEY_SYSRQ);
      case F::LockScreen: return lock_screen();
      case F::Sleep: return sleep_via_logind();
      case F::MissionControl:
      case F::AppExpose:
      case F::ShowDesktop:
      case F::LaunchpadShow:
        QF_DEBUG(log_target, "no Linux equivalent — action skipped", {{"action", action.log_label()}});
        return;
    }
  }

  void operator()(const in::Text& t) const { type_text(t.text); }
  void operator()(const in::Script& s) const { spawn_launch(s); }
  void operator()(const in::ShellCommand& c) const { spawn_launch(c); }
  void operator()(const in::WorkflowSteps& w) const { spawn_launch(w); }

  void operator()(const in::NotInjected&) const {
    QF_DEBUG(log_target, "device action handled by hook/HID layer", {{"action", action.log_label()}});
  }
};

}  // namespace

void execute(const core::binding::Action& action) {
  // Held in a local because the overloads take references into its variant.
  const auto request = action.injection();
  std::visit(Dispatch{action}, request.value);
}

}  // namespace quillfen::inject::linux
