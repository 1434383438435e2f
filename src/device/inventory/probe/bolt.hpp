// The Bolt receiver probe: registers under the host lock (identity, pairing
// count, notifications, device-arrival drain, the six slots), then the
// paired devices' slot probes without the lock, all at once.
#pragma once

#include <asio/awaitable.hpp>

#include <string_view>

#include "core/hid/route.hpp"
#include "device/inventory/probe/receiver_common.hpp"

namespace quillfen::device::inventory::probe::bolt {

inline constexpr std::string_view kTarget = "quillfen_device::inventory::probe::bolt";
inline constexpr std::string_view kReceiverName = core::hid::route::known_receiver(core::hid::route::kLogitechVendorId, 0xC548)->name();

// Kind `Complete` when the receiver's pairing count equals the devices
// found, `Accepted` when it lists more devices than it counts, `Failed` when
// it lists fewer or gives no count; the receiver is always there.
asio::awaitable<ReceiverProbeResult> probe_receiver(ReceiverProbeInput input);

}  // namespace quillfen::device::inventory::probe::bolt
