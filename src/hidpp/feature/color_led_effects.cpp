/*
 * Reads the zone count, writes the colour of one zone, and decodes effect notifications. The two
 * requests wait for a reply and pass on a failed call's error; `observe_color_led_effects`
 * subscribes with `decode_event` as its decoder.
 */
#include "hidpp/feature/color_led_effects.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::color_led_effects {

asio::awaitable<std::expected<std::uint8_t, Error>> get_zone_count(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

asio::awaitable<std::expected<void, Error>> set_zone_colour(FeatureHandle handle, std::uint8_t zone, std::uint8_t r,
                                                            std::uint8_t g, std::uint8_t b) {
  // Zero-filled, so p5 to p15 go out as 0.
  std::array<std::uint8_t, 16> params{};
  params[0] = zone;
  params[1] = 0x01;
  params[2] = r;
  params[3] = g;
  params[4] = b;
  // Five parameter bytes do not fit the three of a short request, hence the long one.
  auto reply = co_await handle.call_long(3, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

std::optional<ColorLedEffectsEvent> decode_event(const HidppMessage& m) {
  if (m.function_byte() != 0) return std::nullopt;
  // The word comes first in the event though it follows p0 in the report: p1 = 0x01 and p2 = 0x2C
  // give 300.
  return ColorLedEffectsEvent{be16(m.param(1), m.param(2)), m.param(0)};
}

ColorLedEffectsObservation observe_color_led_effects(std::shared_ptr<channel::HidppChannel> channel,
                                                     std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<ColorLedEffectsEvent>(std::move(channel), device_index, feature_index,
                                                             &decode_event);
}

}  // namespace quillfen::hidpp::feature::color_led_effects
