/*
 * Looks up the Litra model behind a raw route and tests whether an enumerated node serves a route.
 * Both work on plain values and touch no device.
 */
#include "device/channel/raw_route.hpp"

#include "device/inventory/standalone.hpp"

namespace quillfen::device::channel::raw_route {

using Route = core::hid::route::DeviceRoute;

std::optional<LitraModel> model_of(const Route& route) noexcept {
  const auto* raw = std::get_if<Route::RawHid>(&route.value);
  if (raw == nullptr || raw->vendor_id != kLogitech || raw->usage_page != kLitraUsagePage ||
      raw->usage_id != kLitraUsage) {
    return std::nullopt;
  }
  // Product 0xC901 passes the first entry and returns the second; 0xC902 runs off the table and
  // gives none.
  for (const auto& m : kLitraModels) {
    if (m.product_id == raw->product_id) return m;
  }
  return std::nullopt;
}

bool route_matches_node(const Route& route, const hid::HidDeviceInfo& node) {
  if (const auto* d = std::get_if<Route::Direct>(&route.value)) {
    return d->vendor_id == node.vendor_id && d->product_id == node.product_id;
  }
  if (const auto* r = std::get_if<Route::RawHid>(&route.value)) {
    // Two lights of one model share these four ids, so the identity tells them apart; it is
    // computed only once the ids agree.
    return r->vendor_id == node.vendor_id && r->product_id == node.product_id && r->usage_page == node.usage_page &&
           r->usage_id == node.usage_id && r->identity == inventory::standalone::raw_identity(node);
  }
  return false;
}

}  // namespace quillfen::device::channel::raw_route
