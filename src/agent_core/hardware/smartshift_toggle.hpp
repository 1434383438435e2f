// The background SmartShift toggle of a bound action. Each toggle flips what
// its own read finds, so toggles of one route take the route's turn across
// the whole read, write and retry: two quick presses give two flips.
#pragma once

#include <asio/awaitable.hpp>

#include "agent_core/hardware/background_write.hpp"
#include "core/hid/smartshift.hpp"
#include "device/route_locks.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kSmartShiftToggleLabel = "SmartShift toggle";

struct SmartShiftToggleArgs {
  device::route_locks::RouteLock turn;
};

using SmartShiftToggle = BackgroundWrite<SmartShiftToggleArgs>;

// Takes the route's turn from the job's SmartShift toggle locks, resolves the
// job and starts the toggle thread; never waits on the device.
void spawn_smartshift_toggle(WriteJob job, WriteTimings timings = {});

// Receiver access, the gate, then the route's turn, the open and the toggle
// with its one retry, all inside the deadline. `Done` carries the mode the
// device has now.
asio::awaitable<WriteOutcome<core::hid::smartshift::SmartShiftMode>> run_smartshift_toggle(
    const SmartShiftToggle& job);

void smartshift_toggle_thread_main(SmartShiftToggle job) noexcept;

}  // namespace quillfen::agent_core::hardware
