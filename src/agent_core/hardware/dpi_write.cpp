/*
 * Writes a DPI value to a device from a background thread. spawn_dpi_write draws a generation and
 * hands the job over; the thread runs run_dpi_write, which reaches write_dpi_in_turn through
 * dpi_step, and log_dpi_outcome reports how it ended. The generation travels in the write's
 * arguments and has to be drawn before the thread starts, or thread scheduling would decide which
 * request counts as newest.
 */
#include "agent_core/hardware/dpi_write.hpp"

#include <utility>

#include "device/write/dpi.hpp"

namespace quillfen::agent_core::hardware {

namespace {

asio::awaitable<std::expected<DpiWriteResult, device::DeviceError>> dpi_step(const DpiBackgroundWrite& write) {
  return write_dpi_in_turn(write.target, write.args.generation, write.args.dpi);
}

}  // namespace

asio::awaitable<std::expected<DpiWriteResult, device::DeviceError>> write_dpi_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    std::uint16_t dpi) {
  auto turn = co_await take_turn(generation);
  if (!turn) co_return DpiWriteResult::Superseded;
  // `turn` stays in scope until the coroutine ends, so the route's next write waits for this one.
  // With 800 and then 1600 requested, an 800 still waiting ends as Superseded; an 800 already past
  // the check is written first and 1600 follows.
  auto written = co_await device::write::dpi::write_dpi_verified(target.channel, device_index(target.route), dpi);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return DpiWriteResult::Written;
}

void log_dpi_outcome(std::uint8_t index, std::uint16_t dpi, WriteOutcome<DpiWriteResult> outcome) {
  auto done = report_outcome<DpiWriteResult>(kDpiWriteLabel, index, std::move(outcome));
  // Empty for an outcome that is not a finished write; only Written and Superseded are told apart
  // below.
  if (!done) return;
  if (*done == DpiWriteResult::Superseded) {
    QF_DEBUG(kTarget, "DPI write superseded by a newer one", {{"index", index}, {"dpi", dpi}});
  } else {
    QF_DEBUG(kTarget, "DPI written to device", {{"index", index}, {"dpi", dpi}});
  }
}

void spawn_dpi_write(WriteJob job, std::uint16_t dpi, WriteTimings timings) {
  // Drawn before resolution: a write skipped for want of a target still
  // supersedes the older ones.
  auto generation = job.context().registries.generations.dpi.begin(job.route());
  spawn_background_write(std::move(job), kDpiWriteLabel, DpiWriteArgs{dpi, std::move(generation)},
                         dpi_write_thread_main, timings);
}

asio::awaitable<WriteOutcome<DpiWriteResult>> run_dpi_write(const DpiBackgroundWrite& write) {
  co_return co_await write_under_access<DpiWriteResult>(write, dpi_step);
}

void dpi_write_thread_main(DpiBackgroundWrite write) noexcept {
  run_background_write<DpiWriteResult>(std::move(write), run_dpi_write,
                                       [](const DpiBackgroundWrite& w, WriteOutcome<DpiWriteResult> outcome) {
                                         log_dpi_outcome(w.index, w.args.dpi, std::move(outcome));
                                       });
}

}  // namespace quillfen::agent_core::hardware
