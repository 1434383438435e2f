// RgbEffects (0x8071): the device, cluster and effect descriptions, the
// effect write, and the control-state calls, whose write reply must echo
// its parameters.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

// Function 0 asks for the device (cluster and effect 0xFF), a cluster
// (effect 0xFF) or one effect of a cluster.
// The device's p2: its number of clusters.
asio::awaitable<std::expected<std::uint8_t, Error>> get_cluster_count(FeatureHandle handle);
// The cluster's p4: its number of effects.
asio::awaitable<std::expected<std::uint8_t, Error>> get_effect_count(FeatureHandle handle, std::uint8_t cluster);
// The effect's p2-3: its effect id.
asio::awaitable<std::expected<std::uint16_t, Error>> get_effect_id(FeatureHandle handle, std::uint8_t cluster,
                                                                   std::uint8_t effect);

// Function 1, a long request: p0 cluster, p1 effect, p2-4 the colour, p12 1.
asio::awaitable<std::expected<void, Error>> set_effect_colour(FeatureHandle handle, std::uint8_t cluster,
                                                              std::uint8_t effect, std::uint8_t r, std::uint8_t g,
                                                              std::uint8_t b);

// The two control bytes, p1 and p2 of the control-state read.
struct ControlState {
  std::uint8_t control1 = 0;
  std::uint8_t control2 = 0;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};

// Function 5 with parameters [0x00, 0x00, 0x00].
asio::awaitable<std::expected<ControlState, Error>> get_control_state(FeatureHandle handle);
// Function 5 with parameters [0x01, a, b].
asio::awaitable<std::expected<v20::Reply, Error>> set_control_state(FeatureHandle handle, std::uint8_t a,
                                                                    std::uint8_t b);

}  // namespace quillfen::hidpp::feature::rgb_effects
