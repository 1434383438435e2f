// The error of host switching: the host-switch session, its restore, the
// host change and the route channel open it relies on. It lives here, below
// the sessions, because route opening returns it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "core/variant_error.hpp"
#include "hid/transport.hpp"

namespace quillfen::device {

struct HostSwitchErrorVariants {
  struct Hid {
    hid::transport::Error error;
    friend bool operator==(const Hid&, const Hid&) = default;
  };
  struct KeyboardNotFound {
    friend bool operator==(const KeyboardNotFound&, const KeyboardNotFound&) = default;
  };
  struct TargetNotFound {
    friend bool operator==(const TargetNotFound&, const TargetNotFound&) = default;
  };
  struct Hidpp {
    std::string text;
    friend bool operator==(const Hidpp&, const Hidpp&) = default;
  };
  struct TimedOut {
    std::string operation;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };
  struct UnsupportedKeyboard {
    friend bool operator==(const UnsupportedKeyboard&, const UnsupportedKeyboard&) = default;
  };
  struct HostSlotEmpty {
    std::uint8_t host = 0;
    friend bool operator==(const HostSlotEmpty&, const HostSlotEmpty&) = default;
  };
  using Value = std::variant<Hid, KeyboardNotFound, TargetNotFound, Hidpp, TimedOut, UnsupportedKeyboard, HostSlotEmpty>;
};

class HostSwitchError : public core::VariantError<HostSwitchErrorVariants> {
 public:
  using VariantError::VariantError;

  friend bool operator==(const HostSwitchError&, const HostSwitchError&) = default;

  // "HID transport error", "HID++ operation timed out while {operation}", ...
  std::string to_string() const;
  // `Hid(NotConnected)`, `Hidpp("...")`, `TimedOut { operation: "..." }`,
  // `HostSlotEmpty { host: 2 }`.
  std::string debug() const;
};

}  // namespace quillfen::device
