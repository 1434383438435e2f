// Turns the reports of a captured device into `CaptureInput` events: held
// diverted controls become presses, releases and gestures, raw motion feeds
// the gesture in progress, and thumb-wheel reports become motion and taps.
// The handlers take the clock reading as a parameter and emit through a
// callback; the session's listener holds the state's lock around them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/binding/binding.hpp"
#include "core/binding/button.hpp"
#include "core/gesture.hpp"
#include "device/session/capture_plan.hpp"
#include "hidpp/message.hpp"

namespace quillfen::device::session::gesture::accum {

inline constexpr std::string_view kTarget = "quillfen_device::session::gesture::accum";

using Clock = core::gesture::GestureAccumulator::Clock;

inline constexpr std::uint16_t kGestureButtonCid = 0x00C3;
inline constexpr std::uint16_t kHapticPanelCid = 0x01A0;

enum class CaptureTag : std::uint8_t {
  Gesture = 0,
  ButtonPress = 1,
  ThumbwheelMotion = 2,
  ThumbwheelDirection = 3,
  ButtonRelease = 4,
  ButtonPulse = 5,
};

// One captured event in one word: tag (bits 0-7), payload (8-15), control
// (16-31), value (32-63).
struct CaptureInput {
  std::uint64_t word = 0;

  static constexpr CaptureInput make(CaptureTag tag, std::uint8_t payload, std::uint16_t control,
                                     std::uint32_t value) noexcept {
    return {static_cast<std::uint64_t>(tag) | std::uint64_t{payload} << 8 | std::uint64_t{control} << 16 |
            std::uint64_t{value} << 32};
  }
  // A button event: control = the button's tag, value = its payload.
  static CaptureInput button(CaptureTag tag, const core::binding::BindingButton& button,
                             std::uint8_t payload = 0) noexcept;

  constexpr CaptureTag tag() const noexcept { return static_cast<CaptureTag>(word & 0xFF); }
  constexpr std::uint8_t payload() const noexcept { return static_cast<std::uint8_t>(word >> 8); }
  constexpr std::uint16_t control() const noexcept { return static_cast<std::uint16_t>(word >> 16); }
  constexpr std::uint32_t value() const noexcept { return static_cast<std::uint32_t>(word >> 32); }
  friend constexpr bool operator==(const CaptureInput&, const CaptureInput&) = default;
};

// The tag and payload of a button as a `CaptureInput` carries it.
std::uint16_t button_tag(const core::binding::BindingButton& button) noexcept;
std::uint16_t button_payload(const core::binding::BindingButton& button) noexcept;

using ButtonEntry = ControlButton;

// Fixed when the session starts, from what arming diverted.
struct ListenerConfig {
  std::vector<std::uint16_t> gesture_sources;
  std::vector<std::uint16_t> dpi_buttons;
  std::vector<ButtonEntry> gesture_buttons;
  std::vector<ButtonEntry> buttons;
  std::optional<std::uint8_t> reprog_index;      // ReprogControls present
  std::optional<std::uint8_t> thumbwheel_index;  // thumb wheel present
  std::uint16_t native_resolution = 0;
  std::uint16_t diverted_resolution = 0;
  std::uint8_t device_index = 0xFF;
};

struct Gesture {
  core::gesture::GestureAccumulator accumulator;
  std::uint16_t trigger_cid = 0;
  core::binding::BindingButton trigger = core::binding::BindingButton::Form::GestureButton;
  bool multi = false;              // more than one trigger is held
  bool skip_next_motion = false;  // the haptic panel's first motion is its press
};

struct AccumulatorState {
  std::vector<std::uint16_t> held_triggers;  // trigger order
  std::vector<std::uint16_t> held_buttons;
  std::optional<Gesture> gesture;
  bool dpi_held = false;
};

using Emit = std::function<void(CaptureInput)>;

// A diverted-buttons notification: the (up to four) held ids, 0 for none.
void on_held_controls(const ListenerConfig& config, AccumulatorState& state, const std::array<std::uint16_t, 4>& held,
                      Clock::time_point now, const Emit& emit);
void on_raw_xy(AccumulatorState& state, std::int16_t dx, std::int16_t dy, Clock::time_point now, const Emit& emit);
// A thumb-wheel report of the configured device and feature, function 0.
void on_thumbwheel(const ListenerConfig& config, const hidpp::HidppMessage& report, const Emit& emit);

// Any report from the channel that is not a reply; others are ignored.
void on_report(const ListenerConfig& config, AccumulatorState& state, const hidpp::HidppMessage& report,
               Clock::time_point now, const Emit& emit);

// The reset before a re-arm: releases what is held (every held trigger, the
// DPI button, each held button; no click), so no binding stays held across
// a reconnection, then empties the state.
void release_all(const ListenerConfig& config, AccumulatorState& state, const Emit& emit);

}  // namespace quillfen::device::session::gesture::accum
