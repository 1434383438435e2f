/*
 * Moves a fresh reprogrammable-controls observation to the heap under shared ownership, so holders
 * can come and go without one of them having to end it.
 */
#include "device/channel/observe.hpp"

namespace quillfen::device::channel {

std::shared_ptr<hidpp::feature::reprog_controls::ReprogControlsObservation> observe_controls_shared(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index) {
  return std::make_shared<hidpp::feature::reprog_controls::ReprogControlsObservation>(
      hidpp::feature::reprog_controls::observe_reprog_controls(std::move(channel), device_index, feature_index));
}

}  // namespace quillfen::device::channel
