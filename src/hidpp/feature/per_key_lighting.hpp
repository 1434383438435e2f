// Per-key lighting: the zone presence, colour and frame-end requests of
// PerKeyLighting2 (0x8081), and the raw colour and commit reports of
// PerKeyLighting (0x8080), which colour every key of its fixed table.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::per_key_lighting {

inline constexpr std::uint8_t kPresencePages = 3;
inline constexpr std::size_t kPresenceBitmapLen = 14;
// Zone ids one colour write carries.
inline constexpr std::size_t kZonesPerWrite = 13;

using PresenceBitmap = std::array<std::uint8_t, kPresenceBitmapLen>;

// Function 0 for `page` (0 to 2): p2-15, the page's presence bitmap.
asio::awaitable<std::expected<PresenceBitmap, Error>> get_presence_page(FeatureHandle handle, std::uint8_t page);

// The present zone ids of one presence page, appended in ascending order;
// ids 0 and from 255 up are dropped.
void append_present_zones(std::uint8_t page, std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& out);

// Function 6, a long request: p0-2 the colour, then the first 13 of `zones`
// (0 pads a shorter group). Any reply is success.
asio::awaitable<std::expected<void, Error>> set_zones_colour(FeatureHandle handle, std::uint8_t r, std::uint8_t g,
                                                             std::uint8_t b, std::span<const std::uint8_t> zones);
// Function 7, a long request without parameters: shows what was written.
asio::awaitable<std::expected<void, Error>> end_frame(FeatureHandle handle);

// The 17 colour reports of 64 bytes and the 20-byte commit that colour every
// key of the 0x8080 table, written raw with software id 0xA whatever the
// channel leases.
std::vector<std::vector<std::uint8_t>> raw_colour_reports(std::uint8_t device_index, std::uint8_t feature_index,
                                                          std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace quillfen::hidpp::feature::per_key_lighting
