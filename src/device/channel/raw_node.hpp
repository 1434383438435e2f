// The one hidraw node behind a raw route, for raw writes that bypass HID++.
#pragma once

#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "device/channel/route.hpp"
#include "device/error.hpp"

namespace quillfen::device::channel::route {

// Enumerates the transport once and tests every node against the route.
// None when no node matches (or the route is not a `RawHid` route, which
// never asks the transport); two matches are `AmbiguousRawDevice`, since
// writing either could reach the wrong light.
asio::awaitable<std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>> find_raw_node(
    hid::transport::HidTransport& transport, const core::hid::route::DeviceRoute& route);

}  // namespace quillfen::device::channel::route
