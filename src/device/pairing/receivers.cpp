/*
 * Narrows the transport's HID++ nodes to known receivers by vendor and product id, and tells
 * whether an open receiver channel carries a given UID, with each failure on the way reduced to
 * false so that a caller looping over candidates can move on.
 */
#include "device/pairing/receivers.hpp"

#include "core/text.hpp"
#include "device/channel/route.hpp"
#include "device/host_lock.hpp"

namespace quillfen::device::pairing {

asio::awaitable<std::expected<std::vector<hid::HidDeviceInfo>, PairingError>> receiver_nodes(
    hid::transport::HidTransport& transport) {
  auto nodes = co_await transport.enumerate_hidpp_nodes();
  if (!nodes) co_return std::unexpected(PairingError::hid(nodes.error().to_string()));
  std::erase_if(*nodes, [](const hid::HidDeviceInfo& n) {
    return !hidpp::channel::observation::receiver_kind(n.vendor_id, n.product_id);
  });
  co_return std::move(*nodes);
}

asio::awaitable<bool> receiver_has_uid(const std::shared_ptr<hidpp::channel::HidppChannel>& channel,
                                       hidpp::channel::observation::ReceiverKind kind, const hid::HidDeviceInfo& node,
                                       const std::string& uid, std::chrono::steady_clock::duration budget) {
  auto handle = hidpp::channel::observation::observe_receiver_notifications(channel);
  if (!handle) co_return false;
  auto lock = co_await host_lock::acquire(node.id, budget);
  if (!host_lock::may_proceed(lock)) co_return false;
  auto read = co_await device::channel::route::read_receiver_uid(kind, channel);
  // Replacing the guard lets go of the host lock before the result is compared; the callers
  // acquire the same node's lock again right after a match.
  lock = host_lock::Busy{};
  handle.reset();
  co_return read && core::text::eq_ignore_ascii_case(*read, uid);
}

}  // namespace quillfen::device::pairing
