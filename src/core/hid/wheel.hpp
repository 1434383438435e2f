// The resolution of the scroll-wheel mode: carried by the HiResWheel
// feature's mode change, the device's wheel reading and the IPC wire, so it
// sits below all three.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quillfen::core::hid::wheel {

enum class WheelResolution : std::uint8_t { Low, High };
inline constexpr std::uint8_t kWheelResolutionCount = 2;
static_assert(static_cast<std::uint8_t>(WheelResolution::High) + 1 == kWheelResolutionCount);

// `Low` / `High`.
constexpr std::string_view to_string(WheelResolution r) noexcept { return r == WheelResolution::High ? "High" : "Low"; }

}  // namespace quillfen::core::hid::wheel

template <>
struct fmt::formatter<quillfen::core::hid::wheel::WheelResolution> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::core::hid::wheel::WheelResolution r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::core::hid::wheel::to_string(r), ctx);
  }
};
