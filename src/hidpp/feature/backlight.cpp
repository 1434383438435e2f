#include "hidpp/feature/backlight.hpp"

namespace quillfen::hidpp::feature::backlight {

std::optional<BacklightEvent> decode_event(const HidppMessage& m) {
  if (m.function_byte() != 0 || m.param(2) >= 6 || m.param(3) >= 7) return std::nullopt;
  return BacklightEvent{m.param(2), m.param(3), m.param(0), m.param(1)};
}

BacklightObservation observe_backlight(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index) {
  return channel::observation::observe<BacklightEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::backlight
