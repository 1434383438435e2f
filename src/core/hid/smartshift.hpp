// SmartShift wheel-mode values: the configured setting and the status read
// from or written to a device, with their validation and debug forms.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/toml/toml.hpp"

namespace quillfen::core::hid::smartshift {

enum class SmartShiftMode : std::uint8_t { Free, Ratchet };
inline constexpr std::uint8_t kSmartShiftModeCount = 2;
static_assert(static_cast<std::uint8_t>(SmartShiftMode::Ratchet) + 1 == kSmartShiftModeCount);

// "free" / "ratchet" as the configuration spells them.
std::optional<SmartShiftMode> parse_mode(std::string_view text) noexcept;
std::string_view config_name(SmartShiftMode mode) noexcept;

// A threshold that is never zero.
class SmartShiftThreshold {
 public:
  static constexpr std::uint8_t MIN = 1;

  // "SmartShiftThreshold is too small. The value must be greater or equal to 1."
  static std::expected<SmartShiftThreshold, std::string> try_new(std::uint8_t value);

  std::uint8_t get() const noexcept { return value_; }
  bool operator==(const SmartShiftThreshold&) const = default;

 private:
  explicit SmartShiftThreshold(std::uint8_t v) noexcept : value_(v) {}
  std::uint8_t value_;
};

struct AutoDisengage {
  struct Permanent {
    bool operator==(const Permanent&) const = default;
  };
  std::variant<SmartShiftThreshold, Permanent> value{Permanent{}};  // Threshold, Permanent

  static AutoDisengage threshold(SmartShiftThreshold t) { return AutoDisengage{t}; }
  static AutoDisengage permanent() { return AutoDisengage{Permanent{}}; }
  bool is_permanent() const noexcept { return std::holds_alternative<Permanent>(value); }

  bool operator==(const AutoDisengage&) const = default;
};

// An unsigned 8-bit torque that is never zero.
class TunableTorque {
 public:
  static std::optional<TunableTorque> from_u8(std::uint8_t value) noexcept {
    if (value == 0) return std::nullopt;
    return TunableTorque(value);
  }
  std::uint8_t get() const noexcept { return value_; }
  bool operator==(const TunableTorque&) const = default;

 private:
  explicit TunableTorque(std::uint8_t v) noexcept : value_(v) {}
  std::uint8_t value_;
};

struct SmartShift {
  SmartShiftMode mode = SmartShiftMode::Free;
  AutoDisengage auto_disengage;
  std::optional<TunableTorque> tunable_torque;
  bool operator==(const SmartShift&) const = default;
};

struct SmartShiftStatus {
  SmartShiftMode mode = SmartShiftMode::Free;
  AutoDisengage auto_disengage;
  std::optional<TunableTorque> tunable_torque;
  bool operator==(const SmartShiftStatus&) const = default;
};

// The configuration's `auto_disengage` number: 255 is permanent, 0 fails
// as a threshold, 1 to 7 fail with "SmartShift auto_disengage must be
// between 8 and 255, got {}".
std::expected<AutoDisengage, std::string> auto_disengage_from_config(std::uint8_t value);

// The configuration's `tunable_torque` number: 0 means none.
inline std::optional<TunableTorque> tunable_torque_from_config(std::uint8_t value) noexcept {
  return TunableTorque::from_u8(value);
}

// The configuration's `smartshift` value: a table with exactly `mode`,
// `auto_disengage` and `tunable_torque`, or an array of the three in that
// order ("struct SmartShift").
std::expected<SmartShift, toml::Error> read_smartshift(const toml::Value& v);

// Debug forms: `Free`, `Threshold(SmartShiftThreshold(30))`, `Permanent`,
// `Some(TunableTorque(50))`, `SmartShiftStatus { mode: .., auto_disengage:
// .., tunable_torque: .. }`.
std::string debug(SmartShiftMode mode);
std::string debug(SmartShiftThreshold t);
std::string debug(const AutoDisengage& a);
std::string debug(TunableTorque t);
std::string debug(const std::optional<TunableTorque>& t);
std::string debug(const SmartShift& s);
std::string debug(const SmartShiftStatus& s);

}  // namespace quillfen::core::hid::smartshift
