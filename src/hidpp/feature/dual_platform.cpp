/*
 * Decodes the platform notification and subscribes to it by handing the decoder to the generic
 * observer.
 */
#include "hidpp/feature/dual_platform.hpp"

namespace quillfen::hidpp::feature::dual_platform {

std::optional<DualPlatformEvent> decode_event(const HidppMessage& m) {
  // The whole function byte must be 0, and a platform of 2 or more yields no event, so a decoded
  // event holds only 0 or 1.
  if (m.function_byte() != 0 || m.param(0) >= 2) return std::nullopt;
  return DualPlatformEvent{m.param(0)};
}

DualPlatformObservation observe_dual_platform(std::shared_ptr<channel::HidppChannel> channel,
                                              std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<DualPlatformEvent>(std::move(channel), device_index, feature_index,
                                                          &decode_event);
}

}  // namespace quillfen::hidpp::feature::dual_platform
