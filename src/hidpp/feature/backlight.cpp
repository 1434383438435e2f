/*
 * Reads the backlight configuration and state with one short request each, and decodes backlight
 * notifications. `observe_backlight` subscribes with `decode_event` as its decoder. State replies
 * and notifications have the same limits on p2 and p3, but a value out of range is an error for
 * the first and `nullopt` for the second.
 */
#include "hidpp/feature/backlight.hpp"

namespace quillfen::hidpp::feature::backlight {

namespace {

// Both limits are inclusive. `decode_event` spells the same ones as exclusive literals, 6 and 7,
// so change them together.
constexpr std::uint8_t kMaxByte2 = 5;
constexpr std::uint8_t kMaxByte3 = 6;

}  // namespace

asio::awaitable<std::expected<BacklightConfig, Error>> get_config(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& c = *reply;
  BacklightConfig out;
  out.enabled = (c.param(0) & 0x01) != 0;
  // p1 is split in two: 0x1A gives flags 0x02 here and, from bits 3 and 4, the value 3 below.
  out.flags = c.param(1) & 0xE7;
  out.flags_value = (c.param(1) >> 3) & 0x03;
  out.byte2 = c.param(2);
  out.pair3 = {c.param(3), c.param(4)};
  out.byte5 = c.param(5);
  out.pair6 = {c.param(6), c.param(7)};
  // `rest` stays empty for a short reply, so it is not filled with bytes the device never sent.
  if (!c.message.is_short()) {
    for (std::size_t i = 8; i < HidppMessage::kLongParams; ++i) out.rest.push_back(c.param(i));
  }
  co_return out;
}

asio::awaitable<std::expected<BacklightState, Error>> get_state(FeatureHandle handle) {
  auto reply = co_await handle.call(2, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& s = *reply;
  if (s.param(2) > kMaxByte2 || s.param(3) > kMaxByte3) co_return std::unexpected(Error::unsupported_response());
  BacklightState out;
  for (std::size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = s.param(i);
  out.pair6 = {s.param(6), s.param(7)};
  out.pair8 = {s.param(8), s.param(9)};
  co_return out;
}

std::optional<BacklightEvent> decode_event(const HidppMessage& m) {
  // The whole function byte must be zero, not just the function number in its high bits.
  if (m.function_byte() != 0 || m.param(2) >= 6 || m.param(3) >= 7) return std::nullopt;
  return BacklightEvent{m.param(2), m.param(3), m.param(0), m.param(1)};
}

BacklightObservation observe_backlight(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                       std::uint8_t feature_index) {
  return channel::observation::observe<BacklightEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::backlight
