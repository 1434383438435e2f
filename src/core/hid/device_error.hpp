// The error of the agent's device operations. Its variant order, field order
// and the ordinals of `DeviceOperation` and the HID++ 2.0 error code are part
// of the IPC wire form, so none of them may be reordered. A plain value, so
// the wire carries it without the device layer; `device` names it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/hid/hidpp_error.hpp"
#include "core/variant_error.hpp"

namespace quillfen::core::hid::device_error {

enum class DeviceOperation : std::uint8_t {
  ResolveFeature = 0,
  DumpFeatures = 1,
  ReadDpi = 2,
  ReadDpiCapabilities = 3,
  WriteDpi = 4,
  ReadSmartShift = 5,
  WriteSmartShift = 6,
  Lighting = 7,
  ReadWheelMode = 8,
  WriteWheelMode = 9,
  ReadBacklight = 10,
  WriteBacklight = 11,
  WriteFnLock = 12,
  Light = 13,
  PlayHaptic = 14,
  ReadFnLock = 15,
  ReadPointerScaling = 16,
  WritePointerScaling = 17,
};
inline constexpr std::uint8_t kDeviceOperationCount = 18;

// Display and debug text alike: the name.
std::string_view to_string(DeviceOperation op) noexcept;
// The operation of a wire ordinal; none above 17.
std::optional<DeviceOperation> device_operation_from_ordinal(std::uint8_t ordinal) noexcept;

struct DeviceErrorVariants {
  struct Hid {
    std::string message;
    friend bool operator==(const Hid&, const Hid&) = default;
  };
  struct DeviceNotFound {
    friend bool operator==(const DeviceNotFound&, const DeviceNotFound&) = default;
  };
  struct DeviceUnreachable {
    std::uint8_t index = 0;
    friend bool operator==(const DeviceUnreachable&, const DeviceUnreachable&) = default;
  };
  struct FeatureUnsupported {
    std::uint16_t feature_hex = 0;
    friend bool operator==(const FeatureUnsupported&, const FeatureUnsupported&) = default;
  };
  struct EmptyDpiList {
    friend bool operator==(const EmptyDpiList&, const EmptyDpiList&) = default;
  };
  struct Hidpp {
    std::string message;
    friend bool operator==(const Hidpp&, const Hidpp&) = default;
  };
  struct HidppFeature {
    DeviceOperation operation = DeviceOperation::ResolveFeature;
    std::uint16_t feature_hex = 0;
    hidpp_error::ErrorCode kind = hidpp_error::ErrorCode::NoError;
    friend bool operator==(const HidppFeature&, const HidppFeature&) = default;
  };
  struct UnsupportedResponse {
    DeviceOperation operation = DeviceOperation::ResolveFeature;
    std::uint16_t feature_hex = 0;
    friend bool operator==(const UnsupportedResponse&, const UnsupportedResponse&) = default;
  };
  struct RequestTimedOut {
    DeviceOperation operation = DeviceOperation::ResolveFeature;
    friend bool operator==(const RequestTimedOut&, const RequestTimedOut&) = default;
  };
  struct RuntimeInit {
    std::string message;
    friend bool operator==(const RuntimeInit&, const RuntimeInit&) = default;
  };
  struct AgentUnavailable {
    friend bool operator==(const AgentUnavailable&, const AgentUnavailable&) = default;
  };
  struct InvalidLightValue {
    std::string control;
    std::uint16_t value = 0;
    friend bool operator==(const InvalidLightValue&, const InvalidLightValue&) = default;
  };
  struct LightUnsupported {
    std::string control;
    friend bool operator==(const LightUnsupported&, const LightUnsupported&) = default;
  };
  struct AmbiguousRawDevice {
    friend bool operator==(const AmbiguousRawDevice&, const AmbiguousRawDevice&) = default;
  };

  // Index = wire tag, 0 to 13.
  using Value = std::variant<Hid, DeviceNotFound, DeviceUnreachable, FeatureUnsupported, EmptyDpiList, Hidpp,
                             HidppFeature, UnsupportedResponse, RequestTimedOut, RuntimeInit, AgentUnavailable,
                             InvalidLightValue, LightUnsupported, AmbiguousRawDevice>;
};

class DeviceError : public core::VariantError<DeviceErrorVariants> {
 public:
  static constexpr std::uint8_t kVariantCount = 14;

  using VariantError::VariantError;

  // The wire tag: one byte.
  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(VariantError::tag()); }

  // `Hid` "the HID device {name} is not connected", or without the name.
  static DeviceError not_connected(std::optional<std::string_view> name = std::nullopt);

  // The message shown to people.
  std::string to_string() const;
  // The form log fields carry: `DeviceUnreachable { index: 2 }`,
  // `Hid("...")`; `alternate` puts each field on an indented line.
  std::string debug(bool alternate = false) const;

  friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

// The HID++ 2.0 error code of a wire ordinal; none above 10.
std::optional<hidpp_error::ErrorCode> error_code_from_ordinal(std::uint8_t ordinal) noexcept;

}  // namespace quillfen::core::hid::device_error

template <>
struct fmt::formatter<quillfen::core::hid::device_error::DeviceOperation> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::core::hid::device_error::DeviceOperation op, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::hid::device_error::to_string(op), ctx);
  }
};

template <>
struct fmt::formatter<quillfen::core::hid::device_error::DeviceError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quillfen::core::hid::device_error::DeviceError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
