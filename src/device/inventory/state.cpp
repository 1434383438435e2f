/*
 * Gives the names of lifecycle event sources and probe outcomes, and checks ids against core's
 * receiver table.
 */
#include "device/inventory/state.hpp"

#include <array>

#include "core/hid/route.hpp"

namespace quillfen::device::inventory {

std::string_view to_string(HidEventSource s) noexcept {
  // Indexed by the enum's value, so the order must follow the enumerators. The modulo keeps a
  // value outside the enum within the array: 5 would read index 1.
  static constexpr std::array<std::string_view, 4> names{"ReceiverConnection", "WirelessDeviceStatus",
                                                         "UnifiedBattery", "AdcMeasurement"};
  return names[static_cast<std::size_t>(s) % names.size()];
}

std::string_view to_string(NodeProbeKind k) noexcept {
  // Same order rule, from Accepted = 0 to Unsettled = 5.
  static constexpr std::array<std::string_view, 6> names{"Accepted", "Complete",  "Failed",
                                                         "ArrivalFailed", "Skipped", "Unsettled"};
  return names[static_cast<std::size_t>(k) % names.size()];
}

bool is_known_receiver_product(std::uint16_t vendor_id, std::uint16_t product_id) noexcept {
  return core::hid::route::known_receiver(vendor_id, product_id) != nullptr;
}

}  // namespace quillfen::device::inventory
