// What the capture sessions read of the orchestrator's capture plan: the
// controls one device's gesture capture diverts, and the keys one keyboard's
// key capture diverts. The orchestrator fills these; the sessions only read.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/binding/button.hpp"

namespace quillfen::device::session {

using ControlId = std::uint16_t;

// A captured control with the button its input is reported as.
struct ControlButton {
  ControlId cid = 0;
  core::binding::BindingButton button = core::binding::BindingButton::Form::GestureButton;
  friend bool operator==(const ControlButton&, const ControlButton&) = default;
};

// One device's entry of the capture plan as gesture arming reads it. The
// DPI buttons are not listed: arming takes them from its own table unless a
// gesture button names one with `DpiToggle`, and only while `dpi_buttons`
// asks for them (a press that would do nothing leaves them native).
struct GestureCaptureRequest {
  std::vector<ControlId> gesture_sources;      // raw motion forms gestures
  std::vector<ControlButton> gesture_buttons;  // buttons with gesture bindings
  std::vector<ControlButton> buttons;          // plain buttons
  bool thumbwheel = false;                     // divert the thumb wheel
  bool dpi_buttons = true;                     // divert the DPI controls
  friend bool operator==(const GestureCaptureRequest&, const GestureCaptureRequest&) = default;
};

// The keyboard key table: control id -> the key value the session forwards
// unchanged in every event of that key. Iterated in ascending control id.
using KeyboardKeyTable = std::map<core::binding::Cid, std::uint32_t>;

// The key value of a bound key as the keyboard watcher reads it back: the
// button's tag in the low half, its payload (the control id) in the high.
constexpr std::uint32_t key_value(const core::binding::BindingButton& button) noexcept {
  const auto cid = button.cid();
  return static_cast<std::uint32_t>(button.form()) | std::uint32_t{cid ? cid->value : std::uint16_t{0}} << 16;
}

}  // namespace quillfen::device::session
