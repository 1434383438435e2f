#include "agent_core/hardware/volatile_reapply.hpp"

#include <utility>

#include "agent_core/hardware/dpi_write.hpp"
#include "device/write/dpi.hpp"
#include "device/write/lookup.hpp"
#include "device/write/smartshift.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using core::hid::route::DeviceRoute;
using device::inventory::channel_cache::RoutedChannel;
using device::write::hires_wheel::ScrollWheelMode;
using hidpp::feature::hires_wheel::WheelModeChange;

namespace ss = core::hid::smartshift;

struct Written {};

asio::awaitable<std::expected<Written, device::DeviceError>> write_dpi(const VolatileReapply& r) {
  auto done = co_await device::write::dpi::write_dpi_verified(r.target.channel, r.index, *r.dpi);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Written{};
}

asio::awaitable<std::expected<Written, device::DeviceError>> apply_smartshift(const VolatileReapply& r) {
  auto device = co_await device::write::open_device(r.target.channel, r.index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto done = co_await device::write::smartshift::apply_status(*device, *r.smartshift);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return Written{};
}

void log_skipped(const DeviceRoute& route, WriteSkipReason reason) {
  QF_DEBUG(kTarget, "volatile reapply skipped", {{"route", route.to_string()}, {"reason", to_text(reason)}});
}

}  // namespace

void spawn_volatile_reapply(WriteJob job, std::optional<WheelModeChange> wheel, std::optional<std::uint16_t> dpi,
                            std::optional<ss::SmartShiftStatus> smartshift, WriteTimings timings) {
  if (!wheel && !dpi && !smartshift) return;
  auto resolved = job.resolve_target();
  if (auto* reason = std::get_if<WriteSkipReason>(&resolved)) {
    log_skipped(job.route(), *reason);
    return;
  }
  VolatileReapply reapply{std::move(job.context().gate),
                          std::get<RoutedChannel>(std::move(resolved)),
                          std::move(job.context().receiver_access),
                          std::move(wheel),
                          dpi,
                          device_index(job.route()),
                          std::move(smartshift),
                          timings};
  {
    WriteJob released = std::move(job);  // the slot and cache go before the thread starts
  }
  start_detached(kVolatileReapplyLabel, volatile_reapply_thread_main, std::move(reapply));
}

asio::awaitable<bool> reapply_volatile_settings(const VolatileReapply& r) {
  auto access = co_await r.receiver_access.shared();
  if (r.gate.is_suspended()) {
    QF_DEBUG(kTarget, "host device I/O suspended — volatile reapply skipped", {{"index", r.index}});
    co_return false;
  }
  const auto limit = r.timings.device_step;
  if (r.wheel) {
    auto outcome = co_await run_device_step<ScrollWheelMode>(limit, apply_wheel_mode_change(r.target, *r.wheel));
    log_wheel_mode_outcome(r.index, *r.wheel, outcome);
  }
  if (r.dpi) {
    auto outcome = co_await run_device_step<Written>(limit, write_dpi(r));
    if (report_outcome<Written>(kDpiWriteLabel, r.index, std::move(outcome))) {
      QF_DEBUG(kTarget, "DPI written to device", {{"index", r.index}, {"dpi", *r.dpi}});
    }
  }
  if (r.smartshift) {
    auto outcome = co_await run_device_step<Written>(limit, apply_smartshift(r));
    if (report_outcome<Written>(kSmartShiftWriteLabel, r.index, std::move(outcome))) {
      QF_DEBUG(kTarget, "SmartShift config written", {{"index", r.index}, {"status", ss::debug(*r.smartshift)}});
    }
  }
  co_return true;
}

void volatile_reapply_thread_main(VolatileReapply reapply) noexcept {
  try {
    std::optional<bool> ran;
    run_on_write_runtime(kVolatileReapplyLabel, reapply_volatile_settings(reapply), ran);
  } catch (...) {
    rt::report_thread_panic(kVolatileReapplyLabel, std::current_exception());
  }
}

}  // namespace quillfen::agent_core::hardware
