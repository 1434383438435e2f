/*
 * Writes a SmartShift status to a route unless a newer write was drawn, and turns the outcome into
 * one log event.
 */
#include "agent_core/hardware/smartshift_write.hpp"

#include <utility>

#include "device/write/lookup.hpp"
#include "device/write/smartshift.hpp"

namespace quillfen::agent_core::hardware {

namespace ss = core::hid::smartshift;

asio::awaitable<std::expected<SmartShiftWriteResult, device::DeviceError>> write_smartshift_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    const ss::SmartShiftStatus& status) {
  // Named so that the guard lives to the end of the coroutine; a temporary would let the turn go
  // before the device is opened.
  auto turn = co_await take_turn(generation);
  if (!turn) co_return SmartShiftWriteResult::Superseded;
  // The device is opened only after the generation check, so a superseded write never gets as far
  // as the open.
  auto device = co_await device::write::open_device(target.channel, device_index(target.route));
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto done = co_await device::write::smartshift::apply_status(*device, status);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return SmartShiftWriteResult::Written;
}

void log_smartshift_outcome(std::uint8_t index, const ss::SmartShiftStatus& status,
                            WriteOutcome<SmartShiftWriteResult> outcome) {
  // Outcomes without a result are logged in here, so the early return below does not lose them.
  auto done = report_outcome<SmartShiftWriteResult>(kSmartShiftWriteLabel, index, std::move(outcome));
  if (!done) return;
  if (*done == SmartShiftWriteResult::Superseded) {
    QF_DEBUG(kTarget, "SmartShift write superseded by a newer one", {{"index", index}, {"status", ss::debug(status)}});
  } else {
    QF_DEBUG(kTarget, "SmartShift config written", {{"index", index}, {"status", ss::debug(status)}});
  }
}

}  // namespace quillfen::agent_core::hardware
