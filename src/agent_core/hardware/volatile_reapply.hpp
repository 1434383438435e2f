// The re-apply of the settings a device forgets when it reconnects: wheel
// mode, DPI and SmartShift, in that order, on one background thread under
// shared receiver access, each step with its own deadline and its own
// outcome event. Nothing is reported back to the caller.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "core/hid/smartshift.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kVolatileReapplyLabel = "volatile reapply";
inline constexpr std::string_view kSmartShiftWriteLabel = "SmartShift write";

struct VolatileReapply {
  hid::device_io::DeviceIoGate gate;
  device::inventory::channel_cache::RoutedChannel target;
  device::receiver_access::ReceiverAccess receiver_access;
  std::optional<hidpp::feature::hires_wheel::WheelModeChange> wheel;
  std::optional<std::uint16_t> dpi;
  std::uint8_t index = 0xFF;
  std::optional<core::hid::smartshift::SmartShiftStatus> smartshift;
  WriteTimings timings;
};

// Resolves the job; without a target logs "volatile reapply skipped",
// otherwise starts the re-apply thread and returns at once. Nothing is
// started when all three values are absent.
void spawn_volatile_reapply(WriteJob job, std::optional<hidpp::feature::hires_wheel::WheelModeChange> wheel,
                            std::optional<std::uint16_t> dpi,
                            std::optional<core::hid::smartshift::SmartShiftStatus> smartshift,
                            WriteTimings timings = {});

// The steps under shared receiver access; false when device I/O was
// suspended and nothing was tried.
asio::awaitable<bool> reapply_volatile_settings(const VolatileReapply& reapply);

void volatile_reapply_thread_main(VolatileReapply reapply) noexcept;

}  // namespace quillfen::agent_core::hardware
