// Backlight2 (0x1982): the backlight configuration and state, and the
// backlight notification.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::backlight {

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

asio::awaitable<std::expected<BacklightConfig, Error>> get_config(FeatureHandle handle);
// `UnsupportedResponse` when p2 or p3 is out of range.
asio::awaitable<std::expected<BacklightState, Error>> get_state(FeatureHandle handle);

// Fields in the order the event lists them: p2, p3, p0, p1.
struct BacklightEvent {
  std::uint8_t byte2 = 0;  // below 6
  std::uint8_t byte3 = 0;  // below 7
  std::uint8_t byte0 = 0;
  std::uint8_t byte1 = 0;
  friend bool operator==(const BacklightEvent&, const BacklightEvent&) = default;
};

std::optional<BacklightEvent> decode_event(const HidppMessage& report);

using BacklightObservation = channel::observation::Observation<BacklightEvent>;
BacklightObservation observe_backlight(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::backlight
