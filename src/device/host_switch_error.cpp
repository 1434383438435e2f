/*
 * Renders a host-switch error in two ways, as a sentence for people and as a structured form for
 * logs. Both visit the stored variant and pick the text at compile time by its type. The chains
 * have no final fallback, so a variant added to `Value` needs a branch in each.
 */
#include "device/host_switch_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::device {

std::string HostSwitchError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // The transport's own detail is left out here; debug() keeps it.
        if constexpr (std::is_same_v<V, Hid>) return "HID transport error";
        if constexpr (std::is_same_v<V, KeyboardNotFound>) return "configured keyboard is not connected";
        if constexpr (std::is_same_v<V, TargetNotFound>) return "configured linked device is not connected";
        if constexpr (std::is_same_v<V, Hidpp>) return fmt::format("HID++ protocol error: {}", v.text);
        // The operation completes the sentence, so callers pass a phrase such as "opening the
        // channel".
        if constexpr (std::is_same_v<V, TimedOut>) return fmt::format("HID++ operation timed out while {}", v.operation);
        if constexpr (std::is_same_v<V, UnsupportedKeyboard>) return "keyboard exposes no reportable host switch controls";
        if constexpr (std::is_same_v<V, HostSlotEmpty>) return fmt::format("host {} is not paired on this device", v.host);
      },
      value());
}

std::string HostSwitchError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Hid>) return fmt::format("Hid({})", v.error.debug());
        if constexpr (std::is_same_v<V, KeyboardNotFound>) return "KeyboardNotFound";
        if constexpr (std::is_same_v<V, TargetNotFound>) return "TargetNotFound";
        // Quoting marks where free text begins and ends inside the structured form.
        if constexpr (std::is_same_v<V, Hidpp>) return fmt::format("Hidpp({})", core::text::debug_quote(v.text));
        if constexpr (std::is_same_v<V, TimedOut>)
          return fmt::format("TimedOut {{ operation: {} }}", core::text::debug_quote(v.operation));
        if constexpr (std::is_same_v<V, UnsupportedKeyboard>) return "UnsupportedKeyboard";
        // Doubled braces print as single ones, so host 2 gives `HostSlotEmpty { host: 2 }`.
        if constexpr (std::is_same_v<V, HostSlotEmpty>) return fmt::format("HostSlotEmpty {{ host: {} }}", v.host);
      },
      value());
}

}  // namespace quillfen::device
