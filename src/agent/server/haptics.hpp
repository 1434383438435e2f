// The Actions Ring haptics task: a short pulse on the device that opened the
// ring for each hover and activation, and a check that the device's own
// haptic feedback is on when a ring opens. Best effort: a pulse that cannot
// be felt in time is dropped, and repeated losses pause the feedback so a
// device that went away does not keep the task busy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "agent_core/action_ring.hpp"
#include "agent_core/hardware/context.hpp"

namespace quillfen::agent::server {

using HapticClock = std::chrono::steady_clock;

struct HapticsTimings {
  HapticClock::duration pulse = std::chrono::seconds(2);      // a later buzz is no feedback
  HapticClock::duration check = std::chrono::seconds(1);      // the firmware check at opening
  HapticClock::duration cool_down = std::chrono::seconds(4);  // after three losses in a row
  HapticClock::duration attempt = std::chrono::seconds(5);    // one attempt's feature work
};

// Losses in a row and the cool-down they start; takes the clock reading.
class HapticPacing {
 public:
  static constexpr std::uint32_t kLossesBeforeCoolDown = 3;

  explicit HapticPacing(HapticClock::duration cool_down) : cool_down_(cool_down) {}

  // False while a cool-down runs; a cool-down that has passed is cleared.
  bool admit(HapticClock::time_point now);
  void delivered() noexcept { losses_ = 0; }
  // A firmware check starts afresh.
  void reset() noexcept {
    losses_ = 0;
    until_.reset();
  }
  // True when this loss started a cool-down.
  bool count_loss(HapticClock::time_point now);

 private:
  HapticClock::duration cool_down_;
  std::uint32_t losses_ = 0;
  std::optional<HapticClock::time_point> until_;
};

// Runs until every writer of `requests` is gone.
asio::awaitable<void> run_ring_haptics(agent_core::action_ring::HapticWatch::Receiver requests,
                                       std::shared_ptr<agent_core::action_ring::HapticCheckSlot> check_slot,
                                       agent_core::hardware::context::HardwareContext hardware,
                                       HapticsTimings timings = {});

}  // namespace quillfen::agent::server
