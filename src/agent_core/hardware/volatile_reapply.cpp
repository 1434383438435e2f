/*
 * Starts one thread that writes back up to three settings, and orders each against its other
 * writers. The spawn side draws the generations, resolves the target and moves the handles into a
 * VolatileReapply; the thread then runs the coroutine over it. The steps share the receiver access
 * and the gate check made at the start, but neither a turn nor an outcome: a step that fails or
 * times out leaves the next to run.
 */
#include "agent_core/hardware/volatile_reapply.hpp"

#include <utility>

#include "agent_core/hardware/dpi_write.hpp"
#include "agent_core/hardware/smartshift_write.hpp"
#include "agent_core/hardware/wheel_guard.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using core::hid::route::DeviceRoute;
using device::inventory::channel_cache::RoutedChannel;
using hidpp::feature::hires_wheel::WheelModeChange;

namespace ss = core::hid::smartshift;

void log_skipped(const DeviceRoute& route, WriteSkipReason reason) {
  QF_DEBUG(kTarget, "volatile reapply skipped", {{"route", route.to_string()}, {"reason", to_text(reason)}});
}

template <class V>
std::optional<OrderedValue<V>> ordered(std::optional<V> value, const WriteGenerations& generations,
                                       const DeviceRoute& route) {
  // An absent value draws nothing, so a re-apply of DPI alone leaves pending wheel and SmartShift
  // writes current.
  if (!value) return std::nullopt;
  return OrderedValue<V>{std::move(*value), generations.begin(route)};
}

}  // namespace

void spawn_volatile_reapply(WriteJob job, std::optional<WheelModeChange> wheel, std::optional<std::uint16_t> dpi,
                            std::optional<ss::SmartShiftStatus> smartshift, WriteTimings timings) {
  if (!wheel && !dpi && !smartshift) return;
  const auto& generations = job.context().registries.generations;
  // Drawn before resolution: a re-apply skipped for want of a target still
  // supersedes the older writes of its settings.
  VolatileReapplyArgs args{ordered(std::move(wheel), generations.wheel_mode, job.route()),
                           ordered(dpi, generations.dpi, job.route()),
                           ordered(std::move(smartshift), generations.smartshift, job.route())};
  auto resolved = job.resolve_target();
  if (auto* reason = std::get_if<WriteSkipReason>(&resolved)) {
    log_skipped(job.route(), *reason);
    return;
  }
  // Braces evaluate their parts left to right, and the job itself is still whole here: only two
  // handles are moved out of its context, so job.route() stays readable.
  VolatileReapply reapply{std::get<RoutedChannel>(std::move(resolved)),
                          kVolatileReapplyLabel,
                          std::move(job.context().receiver_access),
                          std::move(job.context().gate),
                          device_index(job.route()),
                          std::move(args),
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
  // Applies to each step anew, and the wait for the turn is inside the step: three steps that each
  // reach the limit take about three times as long.
  const auto limit = r.timings.device_step;
  if (const auto& wheel = r.args.wheel) {
    // A copy of the handles for the wheel guard, which may write again after this re-apply has
    // ended.
    const WheelGuardSource guard{r.receiver_access, r.gate, r.index, r.timings};
    auto outcome = co_await run_device_step<WheelModeResult>(
        limit, write_wheel_mode_in_turn(r.target, wheel->generation, wheel->value, &guard));
    log_wheel_mode_outcome(r.index, wheel->value, outcome);
  }
  if (const auto& dpi = r.args.dpi) {
    auto outcome = co_await run_device_step<DpiWriteResult>(limit, write_dpi_in_turn(r.target, dpi->generation, dpi->value));
    log_dpi_outcome(r.index, dpi->value, std::move(outcome));
  }
  if (const auto& smartshift = r.args.smartshift) {
    auto outcome = co_await run_device_step<SmartShiftWriteResult>(
        limit, write_smartshift_in_turn(r.target, smartshift->generation, smartshift->value));
    log_smartshift_outcome(r.index, smartshift->value, std::move(outcome));
  }
  // True means the steps were tried, not that they succeeded.
  co_return true;
}

void volatile_reapply_thread_main(VolatileReapply reapply) noexcept {
  try {
    std::optional<bool> ran;
    run_on_write_runtime(kVolatileReapplyLabel, reapply_volatile_settings(reapply), ran);
  } catch (...) {
    // An exception that escaped a noexcept function would end the process, so it is reported here
    // instead.
    rt::report_thread_panic(kVolatileReapplyLabel, std::current_exception());
  }
}

}  // namespace quillfen::agent_core::hardware
