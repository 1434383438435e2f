/*
 * Builds the feature objects for features that send notifications. Each factory starts an
 * observation for the given channel, device index and feature index, then has it moved into shared
 * storage next to its type identity. The factories share one signature, so a table can treat them
 * alike, and the type identity is what tells their results apart.
 */
#include "hidpp/feature/objects.hpp"

#include "hidpp/feature/backlight.hpp"
#include "hidpp/feature/color_led_effects.hpp"
#include "hidpp/feature/crown.hpp"
#include "hidpp/feature/dual_platform.hpp"
#include "hidpp/feature/extended_dpi.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/illumination.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/rgb_effects_event.hpp"
#include "hidpp/feature/solar_keyboard_dashboard.hpp"
#include "hidpp/feature/thumbwheel.hpp"
#include "hidpp/feature/touch_mouse_raw_touch_points.hpp"
#include "hidpp/feature/touchpad_raw_xy.hpp"
#include "hidpp/feature/unified_battery.hpp"
#include "hidpp/feature/wireless_device_status.hpp"

namespace quillfen::hidpp::feature::objects {

namespace {

// T is deduced from a by-value parameter, so it is the plain object type, and typeid names exactly
// what make_shared allocates. Taking both from the same T keeps the stored identity and the
// pointer in step.
template <class T>
FeatureObject wrap(T object) {
  return FeatureObject{typeid(T), std::make_shared<T>(std::move(object))};
}

}  // namespace

// Expands to one whole factory definition, which is why the uses below need no semicolon. The
// return type of `observe` becomes T in wrap, and so the type a lookup has to name:
// make_illumination yields an IlluminationObservation. The channel is moved on, so the factory
// keeps no reference of its own.
#define QF_OBSERVED_FACTORY(name, observe)                                                              \
  FeatureObject name(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,         \
                     std::uint8_t feature_index) {                                                      \
    return wrap(observe(std::move(channel), device_index, feature_index));                              \
  }

QF_OBSERVED_FACTORY(make_unified_battery, unified_battery::observe_unified_battery)
QF_OBSERVED_FACTORY(make_backlight, backlight::observe_backlight)
QF_OBSERVED_FACTORY(make_illumination, illumination::observe_illumination)
QF_OBSERVED_FACTORY(make_reprog_controls, reprog_controls::observe_reprog_controls)
QF_OBSERVED_FACTORY(make_wireless_device_status, wireless_device_status::observe_wireless_device_status)
QF_OBSERVED_FACTORY(make_hires_wheel, hires_wheel::observe_hires_wheel)
QF_OBSERVED_FACTORY(make_thumbwheel, thumbwheel::observe_thumbwheel)
QF_OBSERVED_FACTORY(make_extended_dpi, extended_dpi::observe_dpi_events)
QF_OBSERVED_FACTORY(make_solar_dashboard, solar_keyboard_dashboard::observe_solar_dashboard)
QF_OBSERVED_FACTORY(make_dual_platform, dual_platform::observe_dual_platform)
QF_OBSERVED_FACTORY(make_crown, crown::observe_crown)
QF_OBSERVED_FACTORY(make_touchpad_raw_xy, touchpad_raw_xy::observe_touchpad_raw_xy)
QF_OBSERVED_FACTORY(make_touch_points, touch_mouse_raw_touch_points::observe_touch_points)
QF_OBSERVED_FACTORY(make_color_led_effects, color_led_effects::observe_color_led_effects)
QF_OBSERVED_FACTORY(make_rgb_effects, rgb_effects::observe_rgb_effects)

#undef QF_OBSERVED_FACTORY

}  // namespace quillfen::hidpp::feature::objects
