// Crown (0x4600) notifications.
#pragma once

#include <cstdint>
#include <optional>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::crown {

// `decode_event` fills the fields by position, so their order here must match its initializer;
// swapping two fields of the same type would still compile.
struct CrownEvent {  // function 0
  BoundedByte<3> byte0;
  std::uint8_t byte1 = 0;
  std::uint8_t byte2 = 0;
  BoundedByte<3> byte3;
  BoundedByte<3> byte4;
  BoundedByte<2> byte5;
  BoundedByte<5> byte6;
  // p7 to p13 have no field, so reports that differ only there compare equal.
  std::uint16_t word = 0;  // BE16(p14, p15)
  friend bool operator==(const CrownEvent&, const CrownEvent&) = default;
};

// `nullopt` for a report of another function.
std::optional<CrownEvent> decode_event(const HidppMessage& report);

using CrownObservation = channel::observation::Observation<CrownEvent>;
CrownObservation observe_crown(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                               std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::crown
