// Another reader of a node may set the wheel mode after we did: the kernel's
// HID++ driver writes it at every connect, and its connect work may run
// after our re-apply. A wheel write of ours arms the route's guard; the guard
// watches the channel for the answer to someone else's mode write (a setMode
// reply that answers none of our requests) and then writes the same change
// once more, in the route's turn and with the generation it was armed with,
// so a newer write of ours still wins. Its own write does not arm it again:
// another program's write is answered once per arming, and only within the
// settling window after it (`WriteTimings::wheel_guard_settling`), so a
// user's later change with another tool holds until the next connect; each
// of the kernel's (software id 1) that leaves the mode otherwise is
// answered, one write of ours for each.
#pragma once

#include <cstdint>
#include <functional>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/write_generations.hpp"
#include "hidpp/feature/hires_wheel.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kWheelGuardLabel = "wheel mode guard";

// The handles a guard's write runs with.
struct WheelGuardSource {
  device::receiver_access::ReceiverAccess receiver_access;
  hid::device_io::DeviceIoGate gate;
  std::uint8_t index = 0xFF;
  WriteTimings timings;
};

struct WheelGuardArm {
  device::inventory::channel_cache::RoutedChannel target;
  std::uint8_t feature_index = 0;
  hidpp::feature::hires_wheel::WheelModeChange change;
  WriteGeneration generation;
  WheelGuardSource source;
};

// Whether the guard has fired since this arming: someone else's mode write
// reached the device after ours was armed, and the guard's write of the same
// change has started.
using WheelGuardFired = std::function<bool()>;

// Arms the guard of `arm.target`'s route, on its channel and feature index;
// a guard of the route on another channel or index goes. Never waits on a
// device.
WheelGuardFired arm_wheel_guard(WheelGuardArm arm);

}  // namespace quillfen::agent_core::hardware
