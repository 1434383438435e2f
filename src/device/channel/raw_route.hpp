// Raw routes: the Litra models a raw route can address, and whether a
// hidraw node serves a route.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/hid/route.hpp"
#include "hid/device_info.hpp"

namespace quillfen::device::channel::raw_route {

inline constexpr std::uint16_t kLogitech = core::hid::route::kLogitechVendorId;
inline constexpr std::uint16_t kLitraUsagePage = core::hid::route::kHidppLongPage;
inline constexpr std::uint16_t kLitraUsage = core::hid::route::kHidppLongOnlyUsage;

struct LitraModel {
  std::uint8_t model = 0;
  std::uint16_t product_id = 0;
  std::string_view driver_id;
  std::string_view model_id;
};
inline constexpr std::array<LitraModel, 2> kLitraModels{{{0, 0xC900, "litra", "8c900"}, {1, 0xC901, "litra", "8c901"}}};

// The model a route addresses; none for anything but a Litra raw route.
std::optional<LitraModel> model_of(const core::hid::route::DeviceRoute& route) noexcept;

bool route_matches_node(const core::hid::route::DeviceRoute& route, const hid::HidDeviceInfo& node);

}  // namespace quillfen::device::channel::raw_route
