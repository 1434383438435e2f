// The background DPI write of a bound DPI action (set or cycle a preset).
// Writes for one route are ordered: each draws a generation when it is
// started and waits for the route's turn; one that finds a newer
// generation when its turn comes sends nothing, so the mouse ends on the
// value the executor chose last, however the threads are scheduled.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/setting_generations.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kDpiWriteLabel = "DPI write";

struct DpiWriteArgs {
  std::uint16_t dpi = 0;
  WriteGeneration generation;
};

enum class DpiWriteResult : std::uint8_t { Written, Superseded };

using DpiBackgroundWrite = BackgroundWrite<DpiWriteArgs>;

// The route's DPI turn, the generation check, then the verified write.
// Shared with the volatile re-apply.
asio::awaitable<std::expected<DpiWriteResult, device::DeviceError>> write_dpi_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    std::uint16_t dpi);

// Draws the route's next DPI generation from the job's registries, then resolves the job and starts
// the write thread; never waits on the device.
void spawn_dpi_write(WriteJob job, std::uint16_t dpi, WriteTimings timings = {});

// "DPI written to device" or "... superseded by a newer one" at DEBUG; the
// other outcomes as every background write logs them.
void log_dpi_outcome(std::uint8_t index, std::uint16_t dpi, WriteOutcome<DpiWriteResult> outcome);

// The device step: the route's turn, the generation check, then the
// verified DPI write; all inside the step's deadline.
asio::awaitable<WriteOutcome<DpiWriteResult>> run_dpi_write(const DpiBackgroundWrite& write);

void dpi_write_thread_main(DpiBackgroundWrite write) noexcept;

}  // namespace quillfen::agent_core::hardware
