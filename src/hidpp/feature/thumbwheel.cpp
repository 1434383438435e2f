/*
 * Asks for the wheel's description, sets its reporting mode and decodes its rotation
 * notifications. The two requests pass a transport error on unchanged, and the decoder accepts
 * function 0 alone.
 */
#include "hidpp/feature/thumbwheel.hpp"

namespace quillfen::hidpp::feature::thumbwheel {

asio::awaitable<std::expected<WheelInfo, Error>> get_info(FeatureHandle handle) {
  // The flags are read from parameters 4 and 5, past the three that a short message can hold.
  auto reply = co_await handle.call_long(0, {});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& r = *reply;
  co_return WheelInfo{be16(r.param(0), r.param(1)), be16(r.param(2), r.param(3)), (r.param(4) & 0x01) != 0,
                      (r.param(5) & 0x08) != 0};
}

asio::awaitable<std::expected<void, Error>> set_reporting(FeatureHandle handle, Reporting mode, std::uint8_t invert) {
  // Zeroed first, so the fourteen parameters after mode and invert go out as 0.
  std::array<std::uint8_t, 16> p{};
  p[0] = static_cast<std::uint8_t>(mode);
  p[1] = invert;
  auto reply = co_await handle.call_long(2, p);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

std::optional<ThumbwheelEvent> decode_event(const HidppMessage& m) {
  if (m.function() != 0) return std::nullopt;
  const std::uint8_t p5 = m.param(5);
  // The flags start at bit 1, not bit 0: p5 = 0x0A sets flag1 and flag3 but not flag2.
  return ThumbwheelEvent{be16(m.param(0), m.param(1)), be16(m.param(2), m.param(3)), BoundedByte<3>{m.param(4)},
                         (p5 & 0x02) != 0, (p5 & 0x04) != 0, (p5 & 0x08) != 0};
}

ThumbwheelObservation observe_thumbwheel(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                         std::uint8_t feature_index) {
  return channel::observation::observe<ThumbwheelEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::thumbwheel
