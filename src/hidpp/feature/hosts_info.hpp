// HostsInfo (0x1815): the keyboard's current host and the status of one
// host slot.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::hosts_info {

// Function 0: p3, the current host (0xFF for none). A short reply has no
// p3 and reads as host 0.
asio::awaitable<std::expected<std::uint8_t, Error>> get_current_host(FeatureHandle handle);

// Function 1 for `host`: the slot's status, 0 for empty. Of the slot record
// only the status is kept; a status above 1 or a bus type above 5 is
// `UnsupportedResponse`.
asio::awaitable<std::expected<std::uint8_t, Error>> get_host_status(FeatureHandle handle, std::uint8_t host);

}  // namespace quillfen::hidpp::feature::hosts_info
