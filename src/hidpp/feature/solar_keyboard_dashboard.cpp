/*
 * Decodes the notifications of functions 0 to 2, which share one layout, and supplies that decoder
 * to the observation helper.
 */
#include "hidpp/feature/solar_keyboard_dashboard.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::solar_keyboard_dashboard {

std::optional<SolarDashboardEvent> decode_event(const HidppMessage& m) {
  // Report byte 3 below 0x30: functions 0 to 2 (the software id is 0).
  if (m.function_byte() >= 0x30) return std::nullopt;
  // Filled by position, so p0 comes last: function byte 0x10 with parameters 05 01 2C gives
  // function 1, word 300 and byte0 5.
  return SolarDashboardEvent{m.function(), be16(m.param(1), m.param(2)), m.param(0)};
}

SolarDashboardObservation observe_solar_dashboard(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<SolarDashboardEvent>(std::move(channel), device_index, feature_index,
                                                            &decode_event);
}

}  // namespace quillfen::hidpp::feature::solar_keyboard_dashboard
