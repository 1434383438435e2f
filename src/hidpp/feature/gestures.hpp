// Gestures2 (0x6501): the gesture enumeration, read eight entries at a time.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::gestures {

inline constexpr std::uint8_t kThumbwheelGesture = 0x2E;
inline constexpr std::size_t kEntriesPerPage = 8;

// Two bytes of the enumeration.
struct Entry {
  std::uint8_t high = 0;
  std::uint8_t low = 0;

  // 0x01 in the high byte ends the list.
  bool ends_list() const noexcept { return high == 0x01; }
  // Bit 7 of the high byte marks a gesture, whose id is the low byte.
  bool is_gesture(std::uint8_t id) const noexcept { return (high & 0x80) != 0 && low == id; }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Function 0 with the 16-bit entry offset in p0-1: the eight entries from
// there.
asio::awaitable<std::expected<std::array<Entry, kEntriesPerPage>, Error>> get_entries(FeatureHandle handle,
                                                                                        std::uint16_t offset);

}  // namespace quillfen::hidpp::feature::gestures
