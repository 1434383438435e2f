// One node probe: what sits behind one hidraw node (a Bolt receiver, a
// Unifying-style receiver or a directly attached device), under a budget
// chosen by its product id. Every problem becomes an outcome kind.
#pragma once

#include <asio/awaitable.hpp>

#include "device/inventory/parts.hpp"

namespace quillfen::device::inventory {

asio::awaitable<NodeProbeOutcome> probe_node(WorkItem item, WallTime build_started, const ProbeCacheMap& cache,
                                             const InventoryTimings& timings, const InventoryParts& parts);

}  // namespace quillfen::device::inventory
