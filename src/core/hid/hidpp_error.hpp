// The HID++ 2.0 error codes. The device error and the IPC wire carry them as
// plain values, so they sit here below hidpp, which names them `hidpp::v20`.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quillfen::core::hid::hidpp_error {

enum class ErrorCode : std::uint8_t {
  NoError = 0,
  Unknown = 1,
  InvalidArgument = 2,
  OutOfRange = 3,
  HwError = 4,
  LogitechInternal = 5,
  InvalidFeatureIndex = 6,
  InvalidFunctionId = 7,
  Busy = 8,
  Unsupported = 9,
  Unrecognized = 10,
};
inline constexpr std::uint8_t kErrorCodeCount = 11;
static_assert(static_cast<std::uint8_t>(ErrorCode::Unrecognized) + 1 == kErrorCodeCount);

// Debug and display text alike: the name.
std::string_view to_string(ErrorCode code) noexcept;

}  // namespace quillfen::core::hid::hidpp_error

template <>
struct fmt::formatter<quillfen::core::hid::hidpp_error::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::core::hid::hidpp_error::ErrorCode c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::hid::hidpp_error::to_string(c), ctx);
  }
};
