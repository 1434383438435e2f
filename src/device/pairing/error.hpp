// The one error of the device side of pairing: the session, the register
// writes and unpairing all report their failures as a `PairingError`. Its
// variant order is its tag order, which the agent's conversion relies on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/variant_error.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::device::pairing {

struct PairingErrorVariants {
  struct Hid {
    std::string text;
    friend bool operator==(const Hid&, const Hid&) = default;
  };
  struct ReceiverNotFound {
    friend bool operator==(const ReceiverNotFound&, const ReceiverNotFound&) = default;
  };
  struct Register {
    std::string text;
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct Device {
    std::uint8_t code = 0;
    friend bool operator==(const Device&, const Device&) = default;
  };
  struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct UnsupportedCommand {
    friend bool operator==(const UnsupportedCommand&, const UnsupportedCommand&) = default;
  };
  // What was malformed: a fixed text.
  struct MalformedNotification {
    std::string_view what;
    friend bool operator==(const MalformedNotification&, const MalformedNotification&) = default;
  };
  using Value =
      std::variant<Hid, ReceiverNotFound, Register, Timeout, Device, Cancelled, UnsupportedCommand, MalformedNotification>;
};

class PairingError : public core::VariantError<PairingErrorVariants> {
 public:
  using VariantError::VariantError;

  static PairingError hid(std::string text) { return Hid{std::move(text)}; }
  static PairingError register_failed(std::string text) { return Register{std::move(text)}; }
  static PairingError device(std::uint8_t code) { return Device{code}; }

  std::string to_string() const;
  // `Timeout`, `Device(12)`, `Hid("...")`; the alternate form puts the
  // payload on its own indented line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const PairingError&, const PairingError&) = default;
};

// The text of a busy host lock.
inline constexpr std::string_view kHostLockBusyText = "the receiver's registers are held by another Quillfen process";
// The text of a closed report queue.
inline constexpr std::string_view kChannelClosedText = "receiver channel closed";
// What a passkey notification without one to six digits lacks.
inline constexpr std::string_view kPasskeyDigits = "passkey digits";

}  // namespace quillfen::device::pairing

template <>
struct fmt::formatter<quillfen::device::pairing::PairingError> : quillfen::hidpp::DebugFormatter<quillfen::device::pairing::PairingError> {};
