// The Unifying and Lightspeed receiver probe: pairing count and identity,
// the device-arrival collection (trigger with one retry, drain, notification
// flag, a second round when nothing answered), then the announced slots'
// probes side by side, all under the host lock.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "device/inventory/probe/receiver_common.hpp"

namespace quillfen::device::inventory::probe::unifying {

inline constexpr std::string_view kTarget = "quillfen_device::inventory::probe::unifying";

// Kind `Complete` or `Accepted` (the count check), or `Failed` (no pairing
// count) or `ArrivalFailed` (no arrival collection) without a receiver.
asio::awaitable<ReceiverProbeResult> probe_receiver(ReceiverProbeInput input);

// "Lightspeed Receiver" for the Lightspeed product ids, else "Unifying Receiver".
std::string_view receiver_name(std::uint16_t product_id) noexcept;
// The receiver's unique id, else "pid:" and the product id in four hex digits.
std::string receiver_key(const std::optional<std::string>& uid, std::uint16_t product_id);

}  // namespace quillfen::device::inventory::probe::unifying
