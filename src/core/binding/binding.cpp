/*
 * Supplies the built-in binding of each control and reduces a binding of any form to the one
 * action a plain press performs. The default tap action is found by building the default binding
 * and asking it for its tap, with the gesture button handled apart.
 */
#include "core/binding/binding.hpp"

namespace quillfen::core::binding {

std::optional<GestureDirection> parse_gesture_direction(std::string_view name) noexcept {
  for (std::size_t i = 0; i < gesture_direction_names.size(); ++i) {
    if (gesture_direction_names[i] == name) return static_cast<GestureDirection>(i);
  }
  return std::nullopt;
}

const Action& Binding::tap_action_ref() const {
  // Being static, this empty action outlives the call, so the returned reference stays valid when
  // a gesture map has no Click entry.
  static const Action none;
  switch (form()) {
    case Form::Action: return *action();
    case Form::Gestures: {
      const auto& map = *gesture_map();
      const auto it = map.find(GestureDirection::Click);
      return it == map.end() ? none : it->second;
    }
    case Form::LongPress: return long_press_pair()->short_action;
  }
  return none;
}

Action Binding::tap_action() const { return tap_action_ref(); }

Binding default_binding(BindingButton button) {
  using F = BindingButton::Form;
  using K = ActionKind;
  switch (button.form()) {
    case F::LeftClick: return K::LeftClick;
    case F::RightClick: return K::RightClick;
    case F::MiddleClick: return K::MiddleClick;
    case F::Back: return K::MouseBack;
    case F::Forward: return K::MouseForward;
    case F::DpiToggle: return K::CycleDpiPresets;
    case F::Thumbwheel: return K::None;
    case F::ThumbwheelScrollUp: return K::HorizontalScrollLeft;
    case F::ThumbwheelScrollDown: return K::HorizontalScrollRight;
    case F::GestureButton:
      return Binding::gestures({
          {GestureDirection::Up, K::MissionControl},
          {GestureDirection::Down, K::ShowDesktop},
          {GestureDirection::Left, K::PrevTab},
          {GestureDirection::Right, K::NextTab},
          {GestureDirection::Click, K::AppExpose},
      });
    case F::HapticPanel: return K::ShowActionsRing;
    case F::WheelTiltLeft: return K::HorizontalScrollLeft;
    case F::WheelTiltRight: return K::HorizontalScrollRight;
    case F::Control: return K::None;
  }
  return K::None;
}

Action default_tap_action(BindingButton button) {
  // Without this case the result would be AppExpose, the Click entry of the button's built-in
  // gesture map.
  if (button.form() == BindingButton::Form::GestureButton) return ActionKind::MissionControl;
  return default_binding(button).tap_action();
}

}  // namespace quillfen::core::binding
