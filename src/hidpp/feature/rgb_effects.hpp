// RgbEffects (0x8071): the control-state call, whose reply must echo its
// parameters.
#pragma once

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

// Function 5 with parameters [0x01, a, b].
asio::awaitable<std::expected<v20::Reply, Error>> set_control_state(FeatureHandle handle, std::uint8_t a,
                                                                    std::uint8_t b);

}  // namespace quillfen::hidpp::feature::rgb_effects
