#include "device/write/fn_lock.hpp"

#include "device/write/lookup.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::fn_lock {

namespace {

constexpr std::uint8_t kNoHost = 0xFF;

const hidpp::feature::FeatureHandle& handle_of(const FnLockFeature& f) {
  if (const auto* m = std::get_if<FnLockFeature::MultiHost>(&f.value)) return m->handle->handle;
  return std::get<FnLockFeature::DefaultState>(f.value).handle->handle;
}

std::uint8_t host_param(const FnLockFeature& f) {
  if (const auto* m = std::get_if<FnLockFeature::MultiHost>(&f.value)) return m->host.value_or(kNoHost);
  return kNoHost;
}

// Function 0 (read) or 1 (write) with the inversion byte, decoded into the
// state the reply reports.
asio::awaitable<std::expected<FnLockState, DeviceError>> exchange(const FnLockFeature& f, DeviceOperation op,
                                                                  std::uint8_t function, std::uint8_t inversion) {
  const bool multi = std::holds_alternative<FnLockFeature::MultiHost>(f.value);
  const std::array<std::uint8_t, 3> params = multi ? std::array<std::uint8_t, 3>{host_param(f), inversion, 0x00}
                                                   : std::array<std::uint8_t, 3>{inversion, 0x00, 0x00};
  auto reply = co_await handle_of(f).call(function, params);
  if (!reply) co_return std::unexpected(map_hidpp_error(reply.error(), op, f.id()));
  const std::size_t at = multi ? 1 : 0;
  const std::uint8_t inv = reply->param(at);
  const std::uint8_t def = reply->param(at + 1);
  if (inv > 1 || def > 1) co_return std::unexpected(DeviceError(DeviceError::UnsupportedResponse{op, f.id()}));
  co_return FnLockState{inv == 0, def == 0};
}

}  // namespace

asio::awaitable<std::expected<FnLockFeature, DeviceError>> resolve_feature(hidpp::device::Device& device,
                                                                           std::optional<DeviceOperation> host_query) {
  auto multi = co_await lookup_feature<MultiHostHandle>(device, kFnInversionForMultiHostDevices);
  if (!multi) {
    if (!is_unsupported(multi.error(), kFnInversionForMultiHostDevices))
      co_return std::unexpected(std::move(multi.error()));
    auto single = co_await lookup_feature<DefaultStateHandle>(device, kFnInversionWithDefaultState);
    if (!single) co_return std::unexpected(std::move(single.error()));
    co_return FnLockFeature{FnLockFeature::DefaultState{std::move(*single)}};
  }
  if (!host_query) co_return FnLockFeature{FnLockFeature::MultiHost{std::move(*multi), std::nullopt}};

  auto hosts_index = co_await ask_feature_index(device, kHostsInfo);
  if (!hosts_index) co_return std::unexpected(std::move(hosts_index.error()));
  if (!*hosts_index) co_return FnLockFeature{FnLockFeature::MultiHost{std::move(*multi), std::nullopt}};
  auto hosts = install_feature_handle(device, **hosts_index);
  auto info = co_await hosts->handle.call(0, {0x00, 0x00, 0x00});
  if (!info) co_return std::unexpected(map_hidpp_error(info.error(), *host_query, kHostsInfo));
  // A short reply has no p3: param() reads it as 0, host 0.
  const std::uint8_t host = info->param(3);
  co_return FnLockFeature{
      FnLockFeature::MultiHost{std::move(*multi), host == kNoHost ? std::nullopt : std::optional<std::uint8_t>(host)}};
}

asio::awaitable<std::expected<FnLockState, DeviceError>> read_state(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, const core::hid::route::DeviceRoute& route) {
  auto device = co_await open_device(std::move(channel), device_index(route));
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto feature = co_await resolve_feature(*device, std::nullopt);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  co_return co_await exchange(*feature, DeviceOperation::ReadFnLock, 0, 0x00);
}

asio::awaitable<std::expected<bool, DeviceError>> write_state(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                              std::uint8_t index, bool on) {
  constexpr auto op = DeviceOperation::WriteFnLock;
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto feature = co_await resolve_feature(*device, op);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  auto state = co_await exchange(*feature, op, 1, on ? 0x00 : 0x01);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (state->on != on) co_return std::unexpected(DeviceError(DeviceError::UnsupportedResponse{op, feature->id()}));
  QF_DEBUG(kTarget, "fn-lock written", {{"index", index}, {"on", on}});
  co_return state->default_on;
}

}  // namespace quillfen::device::write::fn_lock
