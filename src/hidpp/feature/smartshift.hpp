// SmartShift wheel mode byte as the SmartShift writers log it.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace quillfen::hidpp::feature::smartshift {

// The features send 1 for free spinning and 2 for ratchet.
enum class WheelMode : std::uint8_t { Free = 1, Ratchet = 2 };

// Byte 1 is free spinning; every other value is ratchet.
constexpr WheelMode wheel_mode_from_byte(std::uint8_t b) noexcept { return b == 1 ? WheelMode::Free : WheelMode::Ratchet; }

// `Free` / `Ratchet`.
constexpr std::string_view to_string(WheelMode m) noexcept { return m == WheelMode::Free ? "Free" : "Ratchet"; }

}  // namespace quillfen::hidpp::feature::smartshift

template <>
struct fmt::formatter<quillfen::hidpp::feature::smartshift::WheelMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::hidpp::feature::smartshift::WheelMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::hidpp::feature::smartshift::to_string(m), ctx);
  }
};
