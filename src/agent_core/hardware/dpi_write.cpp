#include "agent_core/hardware/dpi_write.hpp"

#include <utility>

#include "device/write/dpi.hpp"

namespace quillfen::agent_core::hardware {

namespace {

asio::awaitable<std::expected<DpiWriteResult, device::DeviceError>> step(const DpiBackgroundWrite& write) {
  return write_dpi_in_turn(write.target, write.args.generation, write.args.dpi);
}

void log_dpi_done(const DpiBackgroundWrite& write, DpiWriteResult result) {
  if (result == DpiWriteResult::Superseded) {
    QF_DEBUG(kTarget, "DPI write superseded by a newer one", {{"index", write.index}, {"dpi", write.args.dpi}});
  } else {
    QF_DEBUG(kTarget, "DPI written to device", {{"index", write.index}, {"dpi", write.args.dpi}});
  }
}

}  // namespace

asio::awaitable<std::expected<DpiWriteResult, device::DeviceError>> write_dpi_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    std::uint16_t dpi) {
  auto turn = co_await take_turn(generation);
  if (!turn) co_return DpiWriteResult::Superseded;
  auto written = co_await device::write::dpi::write_dpi_verified(target.channel, device_index(target.route), dpi);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return DpiWriteResult::Written;
}

void spawn_dpi_write(WriteJob job, std::uint16_t dpi, WriteTimings timings, const WriteGenerations& generations) {
  // Drawn before resolution: a write skipped for want of a target still
  // supersedes the older ones.
  auto generation = generations.begin(job.route());
  spawn_background_write(std::move(job), kDpiWriteLabel, DpiWriteArgs{dpi, std::move(generation)},
                         dpi_write_thread_main, timings);
}

asio::awaitable<WriteOutcome<DpiWriteResult>> run_dpi_write(const DpiBackgroundWrite& write) {
  co_return co_await write_under_access<DpiWriteResult>(write, step);
}

void dpi_write_thread_main(DpiBackgroundWrite write) noexcept {
  background_write_main<DpiWriteResult>(std::move(write), run_dpi_write, log_dpi_done);
}

}  // namespace quillfen::agent_core::hardware
