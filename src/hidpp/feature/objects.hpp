// The typed feature objects that the feature table's factories build for a
// (channel, device index, feature index). A plain handle for most features;
// for the features with notifications, the observation of their events, so
// that holding the object keeps the listener registered.
//
// Each object kind is its own type, and a `FeatureObject` carries that type's
// identity: `device.feature<PlainFeature<FeatureId::AdjustableDpi>>()` or
// `device.feature<hires_wheel::HiResWheelObservation>()`.
#pragma once

#include <cstdint>
#include <memory>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature {

// A plain feature handle, one type per feature id.
template <FeatureId Id>
struct PlainFeature {
  static constexpr FeatureId kId = Id;
  FeatureHandle handle;
};

namespace objects {

template <FeatureId Id>
FeatureObject make_plain(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                         std::uint8_t feature_index) {
  using T = PlainFeature<Id>;
  return FeatureObject{typeid(T), std::make_shared<T>(T{FeatureHandle{std::move(channel), device_index, feature_index}})};
}

// The features whose object is the observation of their notifications.
FeatureObject make_unified_battery(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_backlight(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_illumination(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_reprog_controls(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
// Holds no channel reference.
FeatureObject make_wireless_device_status(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_hires_wheel(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_thumbwheel(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_extended_dpi(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_solar_dashboard(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_dual_platform(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_crown(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_touchpad_raw_xy(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_touch_points(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_color_led_effects(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);
FeatureObject make_rgb_effects(std::shared_ptr<channel::HidppChannel>, std::uint8_t, std::uint8_t);

}  // namespace objects

}  // namespace quillfen::hidpp::feature
