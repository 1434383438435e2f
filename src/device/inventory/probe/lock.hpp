// The host lock a receiver probe runs under.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "device/host_lock.hpp"

namespace quillfen::device::inventory::probe {

// The node's host lock under `budget`; the outcome unchanged.
asio::awaitable<host_lock::Outcome> acquire_probe_lock(std::string node, std::chrono::steady_clock::duration budget);

}  // namespace quillfen::device::inventory::probe
