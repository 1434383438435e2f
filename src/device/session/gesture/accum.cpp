/*
 * Turns a device's reports into press, release, gesture and thumb wheel inputs, passed to `emit`.
 * `on_report` decodes a report and routes it: lists of held controls start and end gestures and
 * drive the buttons, raw motion feeds the open gesture, and wheel reports are handled without
 * state. `AccumulatorState` remembers what the previous list held, so presses and releases come
 * from comparing the two. `release_all` closes everything still held and clears that memory.
 */
#include "device/session/gesture/accum.hpp"

#include <algorithm>

#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/thumbwheel.hpp"
#include "log/log.hpp"

namespace quillfen::device::session::gesture::accum {

namespace {

using core::binding::BindingButton;
using core::binding::GestureDirection;
using Form = BindingButton::Form;

bool contains(const std::vector<std::uint16_t>& ids, std::uint16_t id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An id of 0 never counts as held, even when a slot of the array contains 0.
bool held_in(const std::array<std::uint16_t, 4>& held, std::uint16_t id) {
  return id != 0 && std::find(held.begin(), held.end(), id) != held.end();
}

// The button a gesture source stands for; none for a source that is no
// trigger.
std::optional<BindingButton> source_button(std::uint16_t cid) {
  if (cid == kGestureButtonCid) return BindingButton(Form::GestureButton);
  if (cid == kHapticPanelCid) return BindingButton(Form::HapticPanel);
  return std::nullopt;
}

// The button released for a trigger id that is no longer held.
std::optional<BindingButton> trigger_release_button(const ListenerConfig& config, std::uint16_t cid) {
  if (auto b = source_button(cid)) return b;
  for (const auto& e : config.gesture_buttons)
    if (e.cid == cid) return e.button;
  return std::nullopt;
}

void send_click(const Gesture& g, const Emit& emit) {
  QF_DEBUG(kTarget, "gesture click", {{"button", g.trigger.label()}});
  emit(CaptureInput::button(CaptureTag::Gesture, g.trigger, static_cast<std::uint8_t>(GestureDirection::Click)));
}

const CaptureInput kDpiPress = CaptureInput::make(CaptureTag::ButtonPress, 0, 5, 0);
const CaptureInput kDpiRelease = CaptureInput::make(CaptureTag::ButtonRelease, 0, 5, 0);

}  // namespace

std::uint16_t button_tag(const BindingButton& button) noexcept { return static_cast<std::uint16_t>(button.form()); }

std::uint16_t button_payload(const BindingButton& button) noexcept {
  const auto cid = button.cid();
  return cid ? cid->value : 0;
}

CaptureInput CaptureInput::button(CaptureTag tag, const BindingButton& button, std::uint8_t payload) noexcept {
  return make(tag, payload, button_tag(button), button_payload(button));
}

void on_held_controls(const ListenerConfig& config, AccumulatorState& state, const std::array<std::uint16_t, 4>& held,
                      Clock::time_point now, const Emit& emit) {
  // Triggers now held: the sources that can start a gesture, then the
  // gesture buttons, each in configuration order.
  std::vector<ButtonEntry> triggers;
  // A source with no button of its own is passed over: it neither starts a gesture nor counts
  // towards `multi`.
  for (const auto cid : config.gesture_sources) {
    const auto b = source_button(cid);
    if (b && held_in(held, cid)) triggers.push_back({cid, *b});
  }
  for (const auto& e : config.gesture_buttons)
    if (held_in(held, e.cid)) triggers.push_back(e);
  const auto is_trigger = [&](std::uint16_t cid) {
    return std::any_of(triggers.begin(), triggers.end(), [&](const ButtonEntry& e) { return e.cid == cid; });
  };

  // The gesture stays with the trigger that began it while that one is down. A second trigger sets
  // `multi`, which pauses motion; once one is left, motion goes on in the same accumulator.
  if (state.gesture && held_in(held, state.gesture->trigger_cid)) {
    state.gesture->multi = triggers.size() >= 2;
  } else {
    if (state.gesture) {
      // The click goes out ahead of the trigger's ButtonRelease, which is emitted further down. A
      // gesture whose accumulator has fired ends without a click.
      if (!state.gesture->accumulator.fired) send_click(*state.gesture, emit);
      state.gesture.reset();
    }
    // Also reached when the old trigger went up with another still down. With A and B held and
    // then B alone, A's gesture ends and a new one starts on B at `now`.
    if (!triggers.empty()) {
      const auto& first = triggers.front();
      // The last value, `skip_next_motion`, is set when the haptic panel was not held in the
      // previous report. A panel that was already down and merely takes over the gesture loses no
      // motion.
      state.gesture = Gesture{core::gesture::GestureAccumulator::started_at(now), first.cid, first.button,
                              triggers.size() > 1,
                              first.cid == kHapticPanelCid && !contains(state.held_triggers, kHapticPanelCid)};
    }
  }

  // Releases go out before presses: if the list changes from A to B in one report, A's release
  // precedes B's press.
  for (const auto cid : state.held_triggers) {
    if (is_trigger(cid)) continue;
    if (const auto b = trigger_release_button(config, cid)) emit(CaptureInput::button(CaptureTag::ButtonRelease, *b));
  }
  std::vector<std::uint16_t> now_held;
  for (const auto& e : triggers) {
    if (!contains(state.held_triggers, e.cid)) emit(CaptureInput::button(CaptureTag::ButtonPress, e.button));
    now_held.push_back(e.cid);
  }
  // Replaced last, because the haptic panel check and both loops above need the triggers of the
  // previous report.
  state.held_triggers = std::move(now_held);

  // The DPI buttons act as one button.
  const bool dpi = std::any_of(config.dpi_buttons.begin(), config.dpi_buttons.end(),
                               [&](std::uint16_t cid) { return held_in(held, cid); });
  // Only changes of the whole group are reported. With two DPI buttons, pressing the second, or
  // letting go of one while the other is down, emits nothing.
  if (dpi && !state.dpi_held) {
    emit(kDpiPress);
    state.dpi_held = true;
  } else if (!dpi && state.dpi_held) {
    emit(kDpiRelease);
    state.dpi_held = false;
  }

  // Presses and releases follow configuration order here, and a repeated list emits nothing
  // because `held_buttons` already matches it.
  for (const auto& e : config.buttons) {
    const bool down = held_in(held, e.cid);
    const bool was = contains(state.held_buttons, e.cid);
    if (down && !was) {
      emit(CaptureInput::button(CaptureTag::ButtonPress, e.button));
      state.held_buttons.push_back(e.cid);
    } else if (!down && was) {
      emit(CaptureInput::button(CaptureTag::ButtonRelease, e.button));
      std::erase(state.held_buttons, e.cid);
    }
  }
}

void on_raw_xy(AccumulatorState& state, std::int16_t dx, std::int16_t dy, Clock::time_point now, const Emit& emit) {
  // Checked before the skip below, so motion that arrives while two triggers are held does not use
  // up the skip.
  if (!state.gesture || state.gesture->multi) return;
  auto& g = *state.gesture;
  if (g.skip_next_motion) {
    g.skip_next_motion = false;
    return;
  }
  // Gives no direction until the accumulator commits to one; until then the motion is just
  // collected.
  const auto direction = g.accumulator.push_delta(dx, dy, now);
  if (!direction) return;
  QF_DEBUG(kTarget, "gesture committed",
           {{"direction", core::binding::name(*direction)}, {"button", g.trigger.label()}});
  emit(CaptureInput::button(CaptureTag::Gesture, g.trigger, static_cast<std::uint8_t>(*direction)));
}

void on_thumbwheel(const ListenerConfig& config, const hidpp::HidppMessage& report, const Emit& emit) {
  const auto event = hidpp::feature::thumbwheel::decode_event(report);
  if (!event) return;
  // A short report reads zeros past p2: state 0, no tap.
  const std::uint8_t status = event->state.value().value_or(0);
  const bool tap = event->flag3;
  // Rotation wins over a tap: a report with both gives motion and the tap is dropped.
  if (event->rotation != 0) {
    // The native resolution goes in the low 16 bits and the diverted one above it: 24 and 120 pack
    // to 24 + 120 * 65536 = 7864344.
    emit(CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, event->rotation,
                            std::uint32_t{config.native_resolution} | std::uint32_t{config.diverted_resolution} << 16));
  } else if (status == 0 && tap) {
    // A tap is one pulse with no release to follow, so nothing is stored for `release_all` to
    // undo.
    emit(CaptureInput::make(CaptureTag::ButtonPulse, 0, button_tag(Form::Thumbwheel), 0));
  }
}

void on_report(const ListenerConfig& config, AccumulatorState& state, const hidpp::HidppMessage& report,
               Clock::time_point now, const Emit& emit) {
  namespace rc = hidpp::feature::reprog_controls;
  if (config.reprog_index) {
    if (const auto event = rc::decode_event(report, config.device_index, *config.reprog_index)) {
      if (const auto* held = std::get_if<rc::DivertedButtons>(&event->value)) {
        on_held_controls(config, state, held->cids, now, emit);
        return;
      }
      if (const auto* xy = std::get_if<rc::RawXy>(&event->value)) {
        on_raw_xy(state, xy->dx, xy->dy, now, emit);
        return;
      }
    }
  }
  // Software id 0 keeps replies to requests with function 0 on the same feature from being read as
  // wheel events.
  if (config.thumbwheel_index && report.device_index() == config.device_index &&
      report.feature_index() == *config.thumbwheel_index && report.function() == 0 && report.software_id() == 0) {
    on_thumbwheel(config, report, emit);
  }
}

// Needs the configuration the presses were made with, since the buttons are looked up there by id.
// An open gesture is dropped without a click.
void release_all(const ListenerConfig& config, AccumulatorState& state, const Emit& emit) {
  for (const auto cid : state.held_triggers)
    if (const auto b = trigger_release_button(config, cid)) emit(CaptureInput::button(CaptureTag::ButtonRelease, *b));
  if (state.dpi_held) emit(kDpiRelease);
  for (const auto& e : config.buttons)
    if (contains(state.held_buttons, e.cid)) emit(CaptureInput::button(CaptureTag::ButtonRelease, e.button));
  // Clears the held lists too, so a control that is still down in the next list is reported as a
  // new press.
  state = AccumulatorState{};
}

}  // namespace quillfen::device::session::gesture::accum
