/*
 * Runs the SmartShift toggle in two halves: the spawn side fetches the route's lock object without
 * locking it, and the toggle thread awaits it under receiver access before it opens the device and
 * flips the mode.
 */
#include "agent_core/hardware/smartshift_toggle.hpp"

#include <utility>

#include "device/write/lookup.hpp"
#include "device/write/smartshift.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using core::hid::smartshift::SmartShiftMode;

asio::awaitable<std::expected<SmartShiftMode, device::DeviceError>> turn_then_toggle(const SmartShiftToggle& job) {
  // Held in this coroutine's frame until it finishes, so a second toggle of the route reads only
  // after the first has written or given up.
  auto turn = co_await job.args.turn->lock();
  auto device = co_await device::write::open_device(job.target.channel, job.index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  co_return co_await device::write::smartshift::toggle_mode_with_retry(*device);
}

void log_toggled(const SmartShiftToggle& job, SmartShiftMode mode) {
  QF_DEBUG(kTarget, "SmartShift toggled", {{"index", job.index}, {"mode", core::hid::smartshift::debug(mode)}});
}

}  // namespace

void spawn_smartshift_toggle(WriteJob job, WriteTimings timings) {
  // Fetched before the job is moved away on the next line.
  auto turn = job.context().registries.smartshift_toggles.lock_for(job.route());
  spawn_background_write(std::move(job), kSmartShiftToggleLabel, SmartShiftToggleArgs{std::move(turn)},
                         smartshift_toggle_thread_main, timings);
}

asio::awaitable<WriteOutcome<SmartShiftMode>> run_smartshift_toggle(const SmartShiftToggle& job) {
  co_return co_await write_under_access<SmartShiftMode>(job, turn_then_toggle);
}

void smartshift_toggle_thread_main(SmartShiftToggle job) noexcept {
  background_write_main<SmartShiftMode>(std::move(job), run_smartshift_toggle, log_toggled);
}

}  // namespace quillfen::agent_core::hardware
