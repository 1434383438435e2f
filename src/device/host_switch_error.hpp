// The error of host switching and of the route channel open it relies on.
// It lives here, below the sessions, because route opening returns it.
#pragma once

#include <string>
#include <variant>

#include "hid/transport.hpp"

namespace quillfen::device {

class HostSwitchError {
 public:
  struct Hid {
    hid::transport::Error error;
  };
  struct TimedOut {
    std::string operation;
  };
  using Value = std::variant<Hid, TimedOut>;

  HostSwitchError(Value v) : value_(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // "HID transport error", "HID++ operation timed out while {operation}".
  std::string to_string() const;
  std::string debug() const;

 private:
  Value value_;
};

}  // namespace quillfen::device
