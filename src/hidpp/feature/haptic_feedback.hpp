// HapticFeedback (0x19B0): play one haptic pattern.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::haptic_feedback {

// Function 4 with the pattern; any reply is success.
asio::awaitable<std::expected<void, Error>> play(FeatureHandle handle, std::uint8_t pattern);

}  // namespace quillfen::hidpp::feature::haptic_feedback
