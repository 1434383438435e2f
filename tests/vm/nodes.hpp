// Waiting for the kernel to publish a uhid device's hidraw node.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "hid/transport.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::testkit {

// The enumerated node with this product id, once the kernel has published
// it (bounded: each round is one enumeration).
inline std::optional<hid::HidDeviceInfo> wait_for_node(asio::io_context& io, hid::transport::HidTransport& t,
                                                       std::uint16_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto list = kit::run_awaitable(io, t.enumerate_hidpp_nodes());
    if (list) {
      for (const auto& info : *list)
        if (info.product_id == pid) return info;
    }
  }
  return std::nullopt;
}

}  // namespace quillfen::testkit
