// The steps every device setting shares: opening the device, resolving a
// feature through Root, and turning protocol errors into `DeviceError`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <typeindex>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/error.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/root.hpp"

namespace quillfen::device::write {

// Opens the device at `index`; any failed probe reads as unreachable.
asio::awaitable<std::expected<hidpp::device::Device, DeviceError>> open_device(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t index);

using core::hid::route::device_index;

DeviceError map_hidpp_error(const hidpp::Error& error, DeviceOperation operation, hidpp::feature::FeatureId feature);

// The device lacks `feature`.
inline DeviceError feature_unsupported(hidpp::feature::FeatureId feature) {
  return DeviceError::FeatureUnsupported{hidpp::feature::to_u16(feature)};
}

// The device's answer to `operation` on `feature` did not decode, or did not
// take effect.
inline DeviceError unsupported_response(DeviceOperation operation, hidpp::feature::FeatureId feature) {
  return DeviceError::UnsupportedResponse{operation, hidpp::feature::to_u16(feature)};
}

// Root getFeature for `feature`: its index, none when the device lacks it.
asio::awaitable<std::expected<std::optional<std::uint8_t>, DeviceError>> ask_feature_index(
    const hidpp::device::Device& device, hidpp::feature::FeatureId feature);

// Stores a handle of kind `H` for feature index `index` in the device
// record, replacing (and so releasing) one of that kind.
template <class H>
std::shared_ptr<H> install_handle(hidpp::device::Device& device, std::uint8_t index) {
  auto handle = std::make_shared<H>(hidpp::feature::FeatureHandle{device.channel(), device.device_index(), index});
  device.replace_feature(hidpp::feature::FeatureObject{std::type_index(typeid(H)), handle});
  return handle;
}

// Builds the handle kind `H` (constructible from a `FeatureHandle`) for
// `feature` and stores it in the device record, replacing one of that kind.
// Always asks the device: indices are never trusted across requests.
template <class H>
asio::awaitable<std::expected<std::shared_ptr<H>, DeviceError>> lookup_feature(hidpp::device::Device& device,
                                                                               hidpp::feature::FeatureId feature) {
  auto index = co_await ask_feature_index(device, feature);
  if (!index) co_return std::unexpected(std::move(index.error()));
  if (!*index) co_return std::unexpected(feature_unsupported(feature));
  co_return install_handle<H>(device, **index);
}

// HostsInfo (0x1815), which both the Fn-lock write and the host change
// look up to learn the keyboard's current host.
struct HostsInfoHandle {
  hidpp::feature::FeatureHandle handle;
  explicit HostsInfoHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

// The HostsInfo handle at feature index `index`, stored in the record in
// place of any earlier one.
inline std::shared_ptr<HostsInfoHandle> install_feature_handle(hidpp::device::Device& device, std::uint8_t index) {
  return install_handle<HostsInfoHandle>(device, index);
}

// True for `FeatureUnsupported` naming `feature`: the only failure a
// fallback to another feature may follow.
inline bool is_unsupported(const DeviceError& e, hidpp::feature::FeatureId feature) {
  const auto* u = e.get_if<DeviceError::FeatureUnsupported>();
  return u != nullptr && u->feature_hex == hidpp::feature::to_u16(feature);
}

}  // namespace quillfen::device::write
