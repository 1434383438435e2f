// Unpairing: removes the device a receiver route names from its receiver,
// with one write of the family's unpair register. It waits for no
// notification: success is the receiver's acceptance of the write.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/hid/route.hpp"
#include "device/host_lock.hpp"
#include "device/pairing/error.hpp"
#include "hid/transport.hpp"

namespace quillfen::device::pairing {

struct UnpairTimings {
  std::chrono::steady_clock::duration host_lock = host_lock::kBudget;
};

asio::awaitable<std::expected<void, PairingError>> unpair_device(const core::hid::route::DeviceRoute& route,
                                                                 std::shared_ptr<hid::transport::HidTransport> transport,
                                                                 UnpairTimings timings = {});

}  // namespace quillfen::device::pairing
