// The passkey a pairing session asks the user to enter on the new device:
// typed as digits, or clicked as ten marks. A secret until the device is
// paired: no debug form here shows its digits or its marks. A plain value, so
// the IPC wire carries it without the device layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quillfen::core::hid::passkey {

// One click of a passkey entered by clicks: the bit at its position.
enum class ClickMark : std::uint8_t { Zero = 0, One = 1 };

struct Passkey {
  struct Digits {
    std::string passkey;
    bool operator==(const Digits&) const = default;
  };
  struct Clicks {
    std::string passkey;
    std::vector<ClickMark> clicks;  // bits 9 down to 0 of the passkey's value
    bool operator==(const Clicks&) const = default;
  };
  std::variant<Digits, Clicks> value;
  bool operator==(const Passkey&) const = default;
};

// The ten marks of `digits` (ASCII digits): the low ten bits of its value,
// most significant first.
std::vector<ClickMark> click_marks(const std::string& digits);

// `Digits(6 digits)`, `Clicks(3 digits, 10 marks)`.
std::string debug(const Passkey& passkey);

}  // namespace quillfen::core::hid::passkey

// `{}` and `{:#}` alike print the one-line debug form.
template <>
struct fmt::formatter<quillfen::core::hid::passkey::Passkey> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const quillfen::core::hid::passkey::Passkey& p, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quillfen::core::hid::passkey::debug(p));
  }
};
