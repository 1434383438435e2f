/*
 * Reads the configuration and then the state through one looked-up Backlight2 handle; the two come
 * from separate calls, and if either fails the result is an error with no partial data.
 */
#include "device/write/backlight.hpp"

#include "device/write/lookup.hpp"

namespace quillfen::device::write::backlight {

using hidpp::feature::FeatureId;

// `handle` is declared before `events` and so is initialized first; the observation is set up from
// its fields, since `h` has already been moved from.
BacklightHandle::BacklightHandle(hidpp::feature::FeatureHandle h)
    : handle(std::move(h)),
      events(hidpp::feature::backlight::observe_backlight(handle.channel, handle.device_index, handle.feature_index)) {}

asio::awaitable<std::expected<Backlight, DeviceError>> read_backlight(hidpp::device::Device& device) {
  constexpr auto op = DeviceOperation::ReadBacklight;
  auto found = co_await lookup_feature<BacklightHandle>(device, FeatureId::Backlight2);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& h = (*found)->handle;

  auto config = co_await hidpp::feature::backlight::get_config(h);
  if (!config) co_return std::unexpected(map_hidpp_error(config.error(), op, FeatureId::Backlight2));
  auto state = co_await hidpp::feature::backlight::get_state(h);
  if (!state) co_return std::unexpected(map_hidpp_error(state.error(), op, FeatureId::Backlight2));
  Backlight out{std::move(*config), *state};
  co_return out;
}

}  // namespace quillfen::device::write::backlight
