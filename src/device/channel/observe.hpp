// A reprogrammable-controls subscription several session holders share.
#pragma once

#include <cstdint>
#include <memory>

#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::channel {

// The subscription ends when the last holder drops it.
std::shared_ptr<hidpp::feature::reprog_controls::ReprogControlsObservation> observe_controls_shared(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::device::channel
