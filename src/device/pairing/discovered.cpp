/*
 * Hands out a discovered device once all four parts have arrived, in whatever order.
 */
#include "device/pairing/discovered.hpp"

namespace quillfen::device::pairing {

std::optional<DiscoveredDevice> take_discovered_device(DiscoveredAccumulator& acc) {
  if (acc.taken || !acc.name || !acc.kind || !acc.auth_method || !acc.address) return std::nullopt;
  // The parts stay filled; this flag alone blocks a second take.
  acc.taken = true;
  return DiscoveredDevice{*acc.name, *acc.address, *acc.kind, *acc.auth_method};
}

}  // namespace quillfen::device::pairing
