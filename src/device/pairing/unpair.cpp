/*
 * Removes a paired device by turning its route into receiver kind, UID and slot, searching the
 * open receivers for that kind and UID, and writing the unpair request under the node's host lock.
 * The search takes and releases the lock for each UID it checks, so the write acquires it once
 * more. A route without a receiver and a search without a match both end as `ReceiverNotFound`.
 */
#include "device/pairing/unpair.hpp"

#include "device/host_lock.hpp"
#include "device/pairing/receivers.hpp"
#include "device/pairing/registers.hpp"

namespace quillfen::device::pairing {

namespace {

using core::hid::route::DeviceRoute;
using hidpp::channel::observation::ReceiverKind;

struct Target {
  ReceiverKind kind;
  std::string uid;
  std::uint8_t slot;
};

// A route that is neither Bolt nor Unifying names no receiver slot and gives nothing.
std::optional<Target> target_of(const DeviceRoute& route) {
  if (const auto* b = std::get_if<DeviceRoute::Bolt>(&route.value)) return Target{ReceiverKind::Bolt, b->receiver_uid, b->slot};
  if (const auto* u = std::get_if<DeviceRoute::Unifying>(&route.value))
    return Target{ReceiverKind::Unifying, u->receiver_uid, u->slot};
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, PairingError>> unpair_device(const DeviceRoute& route,
                                                                 std::shared_ptr<hid::transport::HidTransport> transport,
                                                                 UnpairTimings timings) {
  const auto target = target_of(route);
  if (!target) co_return std::unexpected(PairingError(PairingError::ReceiverNotFound{}));

  auto nodes = co_await receiver_nodes(*transport);
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  std::shared_ptr<hidpp::channel::HidppChannel> channel;
  // Points into `nodes`, which therefore must stay unchanged until the lock has been acquired.
  const hid::HidDeviceInfo* node = nullptr;
  for (const auto& candidate : *nodes) {
    auto opened = co_await transport->open_hidpp_channel(candidate);
    if (!opened) co_return std::unexpected(PairingError::hid(opened.error().to_string()));
    if (!*opened) continue;
    const auto kind = hidpp::channel::observation::receiver_kind((*opened)->vendor_id(), (*opened)->product_id());
    // `kind` is optional, and an empty one never equals the target's kind, so dereferencing it
    // below is valid.
    if (kind != target->kind) continue;
    const bool matched = co_await receiver_has_uid(*opened, *kind, candidate, target->uid, timings.host_lock);
    if (!matched) continue;
    channel = std::move(*opened);
    node = &candidate;
    break;
  }
  if (!channel) co_return std::unexpected(PairingError(PairingError::ReceiverNotFound{}));

  // The guard lives until the coroutine returns, which keeps the lock held while the write is
  // awaited.
  auto lock = co_await host_lock::acquire(node->id, timings.host_lock);
  if (!host_lock::may_proceed(lock))
    co_return std::unexpected(PairingError::register_failed(std::string(kHostLockBusyText)));
  // The families differ in register and length: Unifying takes a short write, Bolt a long one.
  if (target->kind == ReceiverKind::Unifying) {
    co_return co_await registers::write_register(channel, registers::kUnifyingPairing,
                                                 registers::unifying_unpair(target->slot));
  }
  co_return co_await registers::write_long_register(channel, registers::kBoltPairing,
                                                    registers::bolt_unpair(target->slot));
}

}  // namespace quillfen::device::pairing
