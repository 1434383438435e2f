// SmartShiftWheel (0x2110) and SmartShiftWheelEnhanced (0x2111): the wheel
// status read and written, and the wheel mode byte as the SmartShift writers
// log it.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include <fmt/format.h>

#include "core/hid/smartshift.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::smartshift {

// The features send 1 for free spinning and 2 for ratchet.
enum class WheelMode : std::uint8_t { Free = 1, Ratchet = 2 };

// Byte 1 is free spinning; every other value is ratchet.
constexpr WheelMode wheel_mode_from_byte(std::uint8_t b) noexcept { return b == 1 ? WheelMode::Free : WheelMode::Ratchet; }

// `Free` / `Ratchet`.
constexpr std::string_view to_string(WheelMode m) noexcept { return m == WheelMode::Free ? "Free" : "Ratchet"; }

// The basic feature reads with function 0 and writes with 1; the enhanced
// one reads with 1, writes with 2 and adds the tunable torque.
enum class Variant : std::uint8_t { Basic, Enhanced };

// p0 mode (strictly 1 or 2), p1 auto-disengage (0xFF permanent, else a
// threshold), p2 torque on the enhanced feature; `UnsupportedResponse`
// for a byte out of range.
asio::awaitable<std::expected<core::hid::smartshift::SmartShiftStatus, Error>> get_status(FeatureHandle handle,
                                                                                          Variant variant);
// The basic feature sends torque 0 and takes any reply; the enhanced one's
// reply must carry a valid mode.
asio::awaitable<std::expected<void, Error>> set_status(FeatureHandle handle, Variant variant,
                                                       core::hid::smartshift::SmartShiftStatus status);

}  // namespace quillfen::hidpp::feature::smartshift

template <>
struct fmt::formatter<quillfen::hidpp::feature::smartshift::WheelMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::hidpp::feature::smartshift::WheelMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::hidpp::feature::smartshift::to_string(m), ctx);
  }
};
