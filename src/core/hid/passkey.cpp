/*
 * Turns passkey digits into click marks and describes a passkey by its lengths alone.
 */
#include "core/hid/passkey.hpp"

namespace quillfen::core::hid::passkey {

std::vector<ClickMark> click_marks(const std::string& digits) {
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  std::vector<ClickMark> marks;
  marks.reserve(10);
  // Counting down from bit 9 puts the most significant mark first: "5" is 0000000101, so seven
  // Zero marks, then One, Zero, One.
  for (int bit = 9; bit >= 0; --bit) marks.push_back(((value >> bit) & 1u) ? ClickMark::One : ClickMark::Zero);
  return marks;
}

std::string debug(const Passkey& passkey) {
  if (const auto* d = std::get_if<Passkey::Digits>(&passkey.value))
    return fmt::format("Digits({} digits)", d->passkey.size());
  const auto& c = std::get<Passkey::Clicks>(passkey.value);
  return fmt::format("Clicks({} digits, {} marks)", c.passkey.size(), c.clicks.size());
}

}  // namespace quillfen::core::hid::passkey
