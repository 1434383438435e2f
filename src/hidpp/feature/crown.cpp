/*
 * Decodes Crown notifications of function 0 into typed events; `observe_crown` subscribes with
 * `decode_event` as its decoder.
 */
#include "hidpp/feature/crown.hpp"

namespace quillfen::hidpp::feature::crown {

std::optional<CrownEvent> decode_event(const HidppMessage& m) {
  if (m.function() != 0) return std::nullopt;
  // p7 to p13 are not read. Unlike the backlight decoder, this function does not itself compare
  // the bytes with their limits.
  return CrownEvent{BoundedByte<3>{m.param(0)}, m.param(1), m.param(2), BoundedByte<3>{m.param(3)},
                    BoundedByte<3>{m.param(4)}, BoundedByte<2>{m.param(5)}, BoundedByte<5>{m.param(6)},
                    be16(m.param(14), m.param(15))};
}

CrownObservation observe_crown(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                               std::uint8_t feature_index) {
  return channel::observation::observe<CrownEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::crown
