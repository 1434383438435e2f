#include "device/write/backlight.hpp"

#include "device/write/lookup.hpp"

namespace quillfen::device::write::backlight {

BacklightHandle::BacklightHandle(hidpp::feature::FeatureHandle h)
    : handle(std::move(h)),
      events(hidpp::feature::backlight::observe_backlight(handle.channel, handle.device_index, handle.feature_index)) {}

asio::awaitable<std::expected<Backlight, DeviceError>> read_backlight(hidpp::device::Device& device) {
  constexpr auto op = DeviceOperation::ReadBacklight;
  auto found = co_await lookup_feature<BacklightHandle>(device, kBacklight2);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& h = (*found)->handle;

  auto config = co_await h.call(0, {0x00, 0x00, 0x00});
  if (!config) co_return std::unexpected(map_hidpp_error(config.error(), op, kBacklight2));
  const auto& c = *config;
  Backlight out;
  out.config.enabled = (c.param(0) & 0x01) != 0;
  out.config.flags = c.param(1) & 0xE7;
  out.config.flags_value = (c.param(1) >> 3) & 0x03;
  out.config.byte2 = c.param(2);
  out.config.pair3 = {c.param(3), c.param(4)};
  out.config.byte5 = c.param(5);
  out.config.pair6 = {c.param(6), c.param(7)};
  if (!c.message.is_short()) {
    for (std::size_t i = 8; i < hidpp::HidppMessage::kLongParams; ++i) out.config.rest.push_back(c.param(i));
  }

  auto state = co_await h.call(2, {0x00, 0x00, 0x00});
  if (!state) co_return std::unexpected(map_hidpp_error(state.error(), op, kBacklight2));
  const auto& s = *state;
  if (s.param(2) > 5 || s.param(3) > 6)
    co_return std::unexpected(DeviceError(DeviceError::UnsupportedResponse{op, kBacklight2}));
  for (std::size_t i = 0; i < 6; ++i) out.state.bytes[i] = s.param(i);
  out.state.pair6 = {s.param(6), s.param(7)};
  out.state.pair8 = {s.param(8), s.param(9)};
  co_return out;
}

}  // namespace quillfen::device::write::backlight
