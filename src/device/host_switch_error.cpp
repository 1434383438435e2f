#include "device/host_switch_error.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::device {

std::string HostSwitchError::to_string() const {
  if (const auto* t = get_if<TimedOut>()) return fmt::format("HID++ operation timed out while {}", t->operation);
  return "HID transport error";
}

std::string HostSwitchError::debug() const {
  if (const auto* t = get_if<TimedOut>())
    return fmt::format("TimedOut {{ operation: {} }}", core::text::debug_quote(t->operation));
  return fmt::format("Hid({})", get_if<Hid>()->error.debug());
}

}  // namespace quillfen::device
