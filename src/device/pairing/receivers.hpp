// Finding the receiver that pairing or unpairing works on: the receiver
// nodes of the transport, and the UID check under the host lock.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "device/pairing/error.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel/observation/receiver.hpp"

namespace quillfen::device::pairing {

// The transport's HID++ nodes of known receivers, in its order; a failure is
// `Hid` with the transport error's text.
asio::awaitable<std::expected<std::vector<hid::HidDeviceInfo>, PairingError>> receiver_nodes(
    hid::transport::HidTransport& transport);

// Whether the receiver on `channel` has `uid` (ASCII case ignored). Its
// notification handle is created first; the UID is read under the node's
// host lock, which is closed again right after. A receiver that is no
// receiver, whose lock stays busy for `budget` or whose UID cannot be read
// has no UID.
asio::awaitable<bool> receiver_has_uid(const std::shared_ptr<hidpp::channel::HidppChannel>& channel,
                                       hidpp::channel::observation::ReceiverKind kind, const hid::HidDeviceInfo& node,
                                       const std::string& uid, std::chrono::steady_clock::duration budget);

}  // namespace quillfen::device::pairing
