/*
 * Opens devices, resolves feature indices and turns protocol errors into DeviceError. An index
 * lookup consults the channel's memo of walked features first: a remembered absence is answered
 * without a request, while a remembered index is still checked with Root.
 */
#include "device/write/lookup.hpp"

namespace quillfen::device::write {

asio::awaitable<std::expected<hidpp::device::Device, DeviceError>> open_device(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t index) {
  auto opened = co_await hidpp::device::Device::open(std::move(channel), index);
  if (!opened) co_return std::unexpected(DeviceError(DeviceError::DeviceUnreachable{index}));
  co_return std::move(*opened);
}

// Feature errors keep the device's error code, so callers can decide on it; Channel errors keep
// only their debug text, without operation or feature. A Feature error must carry a code, since it
// is dereferenced unchecked.
DeviceError map_hidpp_error(const hidpp::Error& error, DeviceOperation operation, hidpp::feature::FeatureId feature) {
  switch (error.kind()) {
    case hidpp::Error::Kind::Channel:
      return DeviceError::Hidpp{error.channel_error()->debug()};
    case hidpp::Error::Kind::Feature:
      return DeviceError::HidppFeature{operation, hidpp::feature::to_u16(feature), *error.code()};
    case hidpp::Error::Kind::UnsupportedResponse:
      break;
  }
  return unsupported_response(operation, feature);
}

asio::awaitable<std::expected<std::optional<std::uint8_t>, DeviceError>> ask_feature_index(
    const hidpp::device::Device& device, hidpp::feature::FeatureId feature) {
  hidpp::channel::FeatureMemo& walked = device.channel()->walked_features();
  const auto known = walked.lookup(device.device_index(), hidpp::feature::to_u16(feature));
  // The walk found no such feature: the device lacks it.
  if (known && !known->index) co_return std::nullopt;
  auto found = co_await hidpp::feature::root::get_feature(device.root()->handle, feature);
  if (!found) co_return std::unexpected(map_hidpp_error(found.error(), DeviceOperation::ResolveFeature, feature));
  // Root's answer is the one returned. With 7 in the memo and 9 from Root, the device's memo is
  // dropped and the result is 9; an absence reported by Root against a remembered index drops it
  // too.
  const std::optional<std::uint8_t> index = *found ? std::optional((*found)->index) : std::nullopt;
  // Root and the walk disagree: one of them took another program's reply,
  // so the device is asked from now on.
  if (known && known->index != index) walked.forget(device.device_index());
  co_return index;
}

}  // namespace quillfen::device::write
