/*
 * Forwards to the host lock's acquire, giving it ownership of the node string and the budget.
 */
#include "device/inventory/probe/lock.hpp"

namespace quillfen::device::inventory::probe {

asio::awaitable<host_lock::Outcome> acquire_probe_lock(std::string node, std::chrono::steady_clock::duration budget) {
  co_return co_await host_lock::acquire(std::move(node), budget);
}

}  // namespace quillfen::device::inventory::probe
