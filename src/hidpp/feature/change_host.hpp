// ChangeHost (0x1814): the number of hosts with the current one, and the
// switch to another host, which the device does not answer.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::change_host {

struct HostInfo {
  std::uint8_t count = 0;    // p0
  std::uint8_t current = 0;  // p1
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};

// Function 0.
asio::awaitable<std::expected<HostInfo, Error>> get_host_info(FeatureHandle handle);

// Function 1 with `host`, written bare (short when the channel can, else
// long): the device leaves for the other host without answering, so
// nothing is matched or awaited after the write.
asio::awaitable<std::expected<void, Error>> set_current_host(FeatureHandle handle, std::uint8_t host);

}  // namespace quillfen::hidpp::feature::change_host
