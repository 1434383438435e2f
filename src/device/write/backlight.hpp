// Backlight2 (0x1982): the keyboard's backlight configuration and state,
// read only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "device/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/backlight.hpp"

namespace quillfen::device::write::backlight {

struct Backlight {
  hidpp::feature::backlight::BacklightConfig config;
  hidpp::feature::backlight::BacklightState state;
};

// Holds the feature's notification subscription while it lives.
struct BacklightHandle {
  hidpp::feature::FeatureHandle handle;
  hidpp::feature::backlight::BacklightObservation events;
  explicit BacklightHandle(hidpp::feature::FeatureHandle h);
};

asio::awaitable<std::expected<Backlight, DeviceError>> read_backlight(hidpp::device::Device& device);

}  // namespace quillfen::device::write::backlight
