// Small value types shared by the feature codecs and notification decoders.
#pragma once

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace quillfen::hidpp::feature {

// a * 256 + b.
constexpr std::uint16_t be16(std::uint8_t a, std::uint8_t b) noexcept {
  return static_cast<std::uint16_t>(a << 8 | b);
}

// A byte that is one of 0..Max, or "other" with its raw value. The raw byte
// is always kept.
template <std::uint8_t Max>
struct BoundedByte {
  std::uint8_t raw = 0;

  constexpr bool is_other() const noexcept { return raw > Max; }
  // The value when it is one of 0..Max.
  constexpr std::optional<std::uint8_t> value() const noexcept {
    return is_other() ? std::nullopt : std::optional<std::uint8_t>(raw);
  }
  friend constexpr bool operator==(const BoundedByte&, const BoundedByte&) = default;
};

// 0, 1, or other with the raw byte.
using ThreeWay = BoundedByte<1>;

}  // namespace quillfen::hidpp::feature

// `0`, `1`, ..., or `Other(7)`.
template <std::uint8_t Max>
struct fmt::formatter<quillfen::hidpp::feature::BoundedByte<Max>> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quillfen::hidpp::feature::BoundedByte<Max>& b, Ctx& ctx) const {
    if (b.is_other()) return fmt::format_to(ctx.out(), "Other({})", b.raw);
    return fmt::format_to(ctx.out(), "{}", b.raw);
  }
};
