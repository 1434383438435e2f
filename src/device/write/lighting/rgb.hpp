// RgbEffects (0x8071): every cluster in one static colour under software
// control, with the control state written back when the apply fails.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

#include "device/write/lighting.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/rgb_effects_event.hpp"

namespace quillfen::device::write::lighting::rgb {

inline constexpr std::string_view kTarget = "quillfen_device::write::lighting::rgb";
inline constexpr std::uint16_t kStaticEffect = 0x0001;

// One cluster to paint and the index of its static effect.
struct StaticEffectTarget {
  std::uint8_t cluster = 0;
  std::uint8_t effect = 0;
  friend bool operator==(const StaticEffectTarget&, const StaticEffectTarget&) = default;
};

// Holds the feature's notification subscription while it lives.
struct RgbEffectsHandle {
  hidpp::feature::FeatureHandle handle;
  hidpp::feature::rgb_effects::RgbEffectsObservation events;
  explicit RgbEffectsHandle(hidpp::feature::FeatureHandle h);
};

asio::awaitable<LightingResult> apply_static_colour(ChannelPtr channel, const LightingWriteContext& context,
                                                    std::uint8_t index, Colour colour);

}  // namespace quillfen::device::write::lighting::rgb
