/*
 * Resolves a raw route to its node by walking one enumeration and keeping the match. The walk goes
 * on after a first match, because only a full pass can show that the match is the only one.
 */
#include "device/channel/raw_node.hpp"

#include "device/write/litra.hpp"
#include "log/log.hpp"

namespace quillfen::device::channel::route {

using core::hid::route::DeviceRoute;

asio::awaitable<std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>> find_raw_node(
    hid::transport::HidTransport& transport, const DeviceRoute& route) {
  using Result = std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>;
  if (!std::holds_alternative<DeviceRoute::RawHid>(route.value)) co_return Result{std::nullopt};
  auto nodes = co_await transport.enumerate_nodes();
  if (!nodes) co_return std::unexpected(DeviceError::not_connected(nodes.error()));
  std::optional<hid::HidDeviceInfo> found;
  for (auto& node : *nodes) {
    if (!write::litra::route_matches_node(route, node)) continue;
    if (found) {
      QF_WARN(kTarget, "multiple raw HID nodes matched one route");
      co_return std::unexpected(DeviceError(DeviceError::AmbiguousRawDevice{}));
    }
    // The list belongs to this call and each element is visited once, so the node can be moved
    // out.
    found = std::move(node);
  }
  co_return Result{std::move(found)};
}

}  // namespace quillfen::device::channel::route
