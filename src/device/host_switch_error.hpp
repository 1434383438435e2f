// The error of host switching: the host-switch session, its restore, the
// host change and the route channel open it relies on. It lives here, below
// the sessions, because route opening returns it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "hid/transport.hpp"

namespace quillfen::device {

class HostSwitchError {
 public:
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

  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, HostSwitchError>)
  HostSwitchError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }
  friend bool operator==(const HostSwitchError&, const HostSwitchError&) = default;

  // "HID transport error", "HID++ operation timed out while {operation}", ...
  std::string to_string() const;
  // `Hid(NotConnected)`, `Hidpp("...")`, `TimedOut { operation: "..." }`,
  // `HostSlotEmpty { host: 2 }`.
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace quillfen::device
