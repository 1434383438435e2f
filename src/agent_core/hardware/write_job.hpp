// A pending background device write: the route to write and the handles to
// reach it. Resolving it never waits on a device.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "agent_core/hardware/context.hpp"
#include "core/hid/route.hpp"

namespace quillfen::agent_core::hardware {

enum class WriteSkipReason : std::uint8_t {
  IoSuspended = 0,
  NoInventoryChannel = 1,
};

std::string_view to_text(WriteSkipReason reason) noexcept;

using core::hid::route::device_index;

class WriteJob {
 public:
  static WriteJob create(const core::hid::route::DeviceRoute& route, const context::HardwareContext& context) {
    return WriteJob(route, context);
  }

  // Suspended host I/O first, then the target slot and the channel cache.
  std::variant<device::inventory::channel_cache::RoutedChannel, WriteSkipReason> resolve_target() const;

  const core::hid::route::DeviceRoute& route() const noexcept { return route_; }
  const context::HardwareContext& context() const noexcept { return context_; }
  context::HardwareContext& context() noexcept { return context_; }

 private:
  WriteJob(const core::hid::route::DeviceRoute& route, const context::HardwareContext& context)
      : route_(route), context_(context) {}

  core::hid::route::DeviceRoute route_;
  context::HardwareContext context_;
};

}  // namespace quillfen::agent_core::hardware

template <>
struct fmt::formatter<quillfen::agent_core::hardware::WriteSkipReason> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::agent_core::hardware::WriteSkipReason r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::agent_core::hardware::to_text(r), ctx);
  }
};
