/*
 * Reads and writes Fn-lock through one of two Fn inversion features. resolve_feature() returns a
 * variant that records which one the keyboard has, and small helpers derive the handle, request
 * variant and host parameter from it, so read_state() and write_state() need no branches of their
 * own. Inversion is the opposite of Fn-lock: write_state() negates the value it sends, and
 * state_of() negates what comes back.
 */
#include "device/write/fn_lock.hpp"

#include "device/write/lookup.hpp"
#include "hidpp/feature/fn_inversion.hpp"
#include "hidpp/feature/hosts_info.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::fn_lock {

using hidpp::feature::FeatureId;

namespace {

namespace fi = hidpp::feature::fn_inversion;

const hidpp::feature::FeatureHandle& handle_of(const FnLockFeature& f) {
  if (const auto* m = std::get_if<FnLockFeature::MultiHost>(&f.value)) return m->handle->handle;
  return std::get<FnLockFeature::DefaultState>(f.value).handle->handle;
}

fi::Variant variant_of(const FnLockFeature& f) {
  return std::holds_alternative<FnLockFeature::MultiHost>(f.value) ? fi::Variant::MultiHost : fi::Variant::DefaultState;
}

// An unknown host is sent as kNoHost, and so is the parameter for DefaultState, which stores no
// host.
std::uint8_t host_param(const FnLockFeature& f) {
  if (const auto* m = std::get_if<FnLockFeature::MultiHost>(&f.value)) return m->host.value_or(fi::kNoHost);
  return fi::kNoHost;
}

// On is inversion 0.
std::expected<FnLockState, DeviceError> state_of(const std::expected<fi::InversionState, hidpp::Error>& reply,
                                                  const FnLockFeature& f, DeviceOperation op) {
  if (!reply) return std::unexpected(map_hidpp_error(reply.error(), op, f.id()));
  // A reply with inverted = true and default_inverted = false becomes on = false and default_on =
  // true.
  return FnLockState{!reply->inverted, !reply->default_inverted};
}

}  // namespace

asio::awaitable<std::expected<FnLockFeature, DeviceError>> resolve_feature(hidpp::device::Device& device,
                                                                           std::optional<DeviceOperation> host_query) {
  auto multi = co_await lookup_feature<MultiHostHandle>(device, FeatureId::FnInversionForMultiHostDevices);
  if (!multi) {
    // Only an unsupported answer leads on to the second feature; other errors are returned, so a
    // failed request is not taken for a missing feature.
    if (!is_unsupported(multi.error(), FeatureId::FnInversionForMultiHostDevices))
      co_return std::unexpected(std::move(multi.error()));
    auto single = co_await lookup_feature<DefaultStateHandle>(device, FeatureId::FnInversionWithDefaultState);
    if (!single) co_return std::unexpected(std::move(single.error()));
    co_return FnLockFeature{FnLockFeature::DefaultState{std::move(*single)}};
  }
  if (!host_query) co_return FnLockFeature{FnLockFeature::MultiHost{std::move(*multi), std::nullopt}};

  auto hosts_index = co_await ask_feature_index(device, FeatureId::HostsInfo);
  if (!hosts_index) co_return std::unexpected(std::move(hosts_index.error()));
  // A keyboard without HostsInfo is not an error: the host stays empty and host_param() sends
  // kNoHost.
  if (!*hosts_index) co_return FnLockFeature{FnLockFeature::MultiHost{std::move(*multi), std::nullopt}};
  auto hosts = install_feature_handle(device, **hosts_index);
  auto host = co_await hidpp::feature::hosts_info::get_current_host(hosts->handle);
  if (!host) co_return std::unexpected(map_hidpp_error(host.error(), *host_query, FeatureId::HostsInfo));
  // kNoHost from the device is stored as an empty optional, so `host` holds a value only when it
  // differs from kNoHost.
  co_return FnLockFeature{FnLockFeature::MultiHost{
      std::move(*multi), *host == fi::kNoHost ? std::nullopt : std::optional<std::uint8_t>(*host)}};
}

asio::awaitable<std::expected<FnLockState, DeviceError>> read_state(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, const core::hid::route::DeviceRoute& route) {
  auto device = co_await open_device(std::move(channel), device_index(route));
  if (!device) co_return std::unexpected(std::move(device.error()));
  // No host is queried for a read, so host_param() gives kNoHost for either feature.
  auto feature = co_await resolve_feature(*device, std::nullopt);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  auto state = co_await fi::get_state(handle_of(*feature), variant_of(*feature), host_param(*feature));
  co_return state_of(state, *feature, DeviceOperation::ReadFnLock);
}

asio::awaitable<std::expected<bool, DeviceError>> write_state(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                              std::uint8_t index, bool on) {
  constexpr auto op = DeviceOperation::WriteFnLock;
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto feature = co_await resolve_feature(*device, op);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  auto reply = co_await fi::set_state(handle_of(*feature), variant_of(*feature), host_param(*feature), !on);
  auto state = state_of(reply, *feature, op);
  if (!state) co_return std::unexpected(std::move(state.error()));
  // The reply carries the state the keyboard reports for the write; if that is not the requested
  // value, the caller gets an unsupported-response error rather than success.
  if (state->on != on) co_return std::unexpected(unsupported_response(op, feature->id()));
  QF_DEBUG(kTarget, "fn-lock written", {{"index", index}, {"on", on}});
  co_return state->default_on;
}

}  // namespace quillfen::device::write::fn_lock
