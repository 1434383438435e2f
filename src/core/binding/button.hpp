// Programmable controls of a device as bindings name them: thirteen named
// buttons, or any control by its HID++ control id (written "control:0x.." or
// as a keyboard-key alias).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillfen::core::binding {

// A HID++ reprogrammable-control id.
struct Cid {
  std::uint16_t value = 0;
  friend constexpr auto operator<=>(const Cid&, const Cid&) = default;
};

class BindingButton {
 public:
  enum class Form : std::uint16_t {
    LeftClick = 0,
    RightClick = 1,
    MiddleClick = 2,
    Back = 3,
    Forward = 4,
    DpiToggle = 5,
    Thumbwheel = 6,
    ThumbwheelScrollUp = 7,
    ThumbwheelScrollDown = 8,
    GestureButton = 9,
    HapticPanel = 10,
    WheelTiltLeft = 11,
    WheelTiltRight = 12,
    Control = 13,
  };
  static constexpr std::size_t named_count = 13;

  // A named button. `Form::Control` here means control id 0.
  constexpr BindingButton(Form form) noexcept : form_(form) {}  // NOLINT(google-explicit-constructor)
  static constexpr BindingButton control(Cid cid) noexcept { return BindingButton(Form::Control, cid); }
  static constexpr BindingButton control(std::uint16_t cid) noexcept { return control(Cid{cid}); }

  constexpr Form form() const noexcept { return form_; }
  constexpr bool is_control() const noexcept { return form_ == Form::Control; }
  // The control id of a `Control` button; none for a named one.
  constexpr std::optional<Cid> cid() const noexcept {
    return is_control() ? std::optional<Cid>(cid_) : std::nullopt;
  }

  // Parses a key text of a button table; a text that is not a valid key
  // comes back whole as the error.
  static std::expected<BindingButton, std::string> parse(std::string_view text);

  // The English display label ("Left Click", "Calculator Key", "Control 0x0052").
  std::string label() const;

  // By form, then by control id.
  friend constexpr auto operator<=>(const BindingButton&, const BindingButton&) = default;

 private:
  constexpr BindingButton(Form form, Cid cid) noexcept : form_(form), cid_(cid) {}
  Form form_;
  Cid cid_{};  // zero unless `Control`
};

// Key texts of the named buttons, indexed by form number.
inline constexpr std::array<std::string_view, BindingButton::named_count> named_button_keys{
    "LeftClick",          "RightClick",           "MiddleClick", "Back",          "Forward",
    "DpiToggle",          "Thumbwheel",           "ThumbwheelScrollUp", "ThumbwheelScrollDown",
    "GestureButton",      "HapticPanel",          "WheelTiltLeft",      "WheelTiltRight",
};
static_assert(static_cast<std::size_t>(BindingButton::Form::WheelTiltRight) + 1 == BindingButton::named_count);
static_assert(named_button_keys[static_cast<std::size_t>(BindingButton::Form::GestureButton)] == "GestureButton");

// One keyboard-key alias: a second way of writing `Control` with `cid`.
struct KeyAlias {
  std::string_view name;
  std::string_view label;
  std::string_view localisation_key;
  std::uint16_t cid;
};

inline constexpr std::size_t key_alias_count = 43;
extern const std::array<KeyAlias, key_alias_count> key_aliases;

// The alias row of a control id, if any.
const KeyAlias* key_alias_for(Cid cid) noexcept;

// "unknown button `{name}`".
std::string unknown_button_message(std::string_view name);

}  // namespace quillfen::core::binding

// `{}` of a button writes its display label (how controls appear in logs).
template <>
struct fmt::formatter<quillfen::core::binding::BindingButton> : fmt::formatter<std::string_view> {
  auto format(const quillfen::core::binding::BindingButton& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.label(), ctx);
  }
};
