// HapticFeedback (0x19B0): the feedback state, read and written, and the
// playing of one haptic pattern.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::haptic_feedback {

struct HapticState {
  bool enabled = false;        // p0, 0 or 1
  std::uint8_t intensity = 0;  // p1, 0 to 100
  friend bool operator==(const HapticState&, const HapticState&) = default;
};

// Function 1; `UnsupportedResponse` when p0 is above 1 or p1 above 100.
asio::awaitable<std::expected<HapticState, Error>> get_state(FeatureHandle handle);
// Function 2 with the state's two bytes; any reply is success.
asio::awaitable<std::expected<void, Error>> set_state(FeatureHandle handle, HapticState state);

// Function 4 with the pattern; any reply is success.
asio::awaitable<std::expected<void, Error>> play(FeatureHandle handle, std::uint8_t pattern);

}  // namespace quillfen::hidpp::feature::haptic_feedback
