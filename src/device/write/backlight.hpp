// Backlight2 (0x1982): the keyboard's backlight configuration and state,
// read only.
#pragma once

#include <array>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <vector>

#include "device/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/backlight.hpp"

namespace quillfen::device::write::backlight {

inline constexpr std::uint16_t kBacklight2 = 0x1982;

// Function 0. The meaning of most fields is the keyboard's; they are kept
// as the reply lays them out.
struct BacklightConfig {
  bool enabled = false;                 // p0 bit 0
  std::uint8_t flags = 0;               // p1 with bits 3 and 4 cleared
  std::uint8_t flags_value = 0;         // p1 bits 3 and 4, as 0 to 3
  std::uint8_t byte2 = 0;               // p2
  std::array<std::uint8_t, 2> pair3{};  // p3-4
  std::uint8_t byte5 = 0;               // p5
  std::array<std::uint8_t, 2> pair6{};  // p6-7
  std::vector<std::uint8_t> rest;       // p8 on
  friend bool operator==(const BacklightConfig&, const BacklightConfig&) = default;
};

// Function 2; p2 is at most 5 and p3 at most 6.
struct BacklightState {
  std::array<std::uint8_t, 6> bytes{};  // p0 to p5
  std::array<std::uint8_t, 2> pair6{};  // p6-7
  std::array<std::uint8_t, 2> pair8{};  // p8-9
  friend bool operator==(const BacklightState&, const BacklightState&) = default;
};

struct Backlight {
  BacklightConfig config;
  BacklightState state;
};

// Holds the feature's notification subscription while it lives.
struct BacklightHandle {
  hidpp::feature::FeatureHandle handle;
  hidpp::feature::backlight::BacklightObservation events;
  explicit BacklightHandle(hidpp::feature::FeatureHandle h);
};

asio::awaitable<std::expected<Backlight, DeviceError>> read_backlight(hidpp::device::Device& device);

}  // namespace quillfen::device::write::backlight
