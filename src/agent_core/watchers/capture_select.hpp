// The select of the gesture and keyboard watchers' main loops: the same
// arms, built the same way and polled in the same order, and the same
// meaning for the watch arms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "agent_core/watchers/retry.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/receiver_access.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::capture_select {

// The restore signal as a select arm: silent while nothing is pending; then
// true for a change of the channel cache, false once its watch is closed.
inline auto wait_restore_signal(rt::WatchReceiver<std::uint64_t>& signal, bool pending) {
  return rt::when(pending, rt::changed(signal));
}

// The arms of a capture watcher's loop, in the order they are polled: the
// index of the turn that `next_turn` gives.
namespace arm {
enum : std::size_t { kStop, kEvent, kTable, kClaims, kGate, kRestore, kRetry };
}  // namespace arm

// One wait of the loop, on the loop's own selector: the stop request, the
// sessions' event queue, the watch of what to capture, the hold counters,
// the gate, the restore signal while a restoration is `pending`, and the
// retry instant.
template <class Event, class Table, class GateArm>
auto next_turn(rt::Selector& selector, StopReceiver& stop, rt::MpscReceiver<Event>& events,
               rt::WatchReceiver<Table>& table, rt::WatchReceiver<device::receiver_access::ReceiverClaims>& claims,
               GateArm gate_changed, rt::WatchReceiver<std::uint64_t>& restore, bool pending,
               std::optional<std::chrono::steady_clock::time_point> wake) {
  return selector.biased(rt::at<arm::kStop>(rt::recv(stop)), rt::at<arm::kEvent>(rt::recv(events)),
                           rt::at<arm::kTable>(rt::changed(table)), rt::at<arm::kClaims>(rt::changed(claims)),
                           rt::at<arm::kGate>(gate_changed), rt::at<arm::kRestore>(wait_restore_signal(restore, pending)),
                           rt::at<arm::kRetry>(retry::wait_until(wake)));
}

// The watch arms (table, claims, gate) mean the same in both watchers: a
// closed watch ends the watcher; a change asks for a sync, the gate's only
// when it opened.
template <class Turn>
std::optional<WatcherExit> on_watch_arm(const Turn& turn, bool& resync) {
  switch (turn.index()) {
    case arm::kTable:
      if (!std::get<arm::kTable>(turn)) return WatcherExit::EndedEarly;
      resync = true;
      break;
    case arm::kClaims:
      if (!std::get<arm::kClaims>(turn)) return WatcherExit::EndedEarly;
      resync = true;
      break;
    case arm::kGate: {
      const auto& open = std::get<arm::kGate>(turn);
      if (!open) return WatcherExit::EndedEarly;
      if (*open) resync = true;
      break;
    }
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace quillfen::agent_core::watchers::capture_select
