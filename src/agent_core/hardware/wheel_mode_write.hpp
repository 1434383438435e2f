// The background hi-res wheel write of a configuration reload, and the
// mapping of a wheel-mode change onto the verified wheel write that the
// volatile re-apply shares.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "agent_core/hardware/background_write.hpp"
#include "device/write/hires_wheel.hpp"
#include "hidpp/feature/hires_wheel.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kWheelModeWriteLabel = "wheel mode write";

using WheelModeWrite = BackgroundWrite<hidpp::feature::hires_wheel::WheelModeChange>;

// One verified wheel write for `change`; the mode now in effect.
asio::awaitable<std::expected<device::write::hires_wheel::ScrollWheelMode, device::DeviceError>>
apply_wheel_mode_change(const device::inventory::channel_cache::RoutedChannel& target,
                        const hidpp::feature::hires_wheel::WheelModeChange& change);

// A missing wheel feature (or an inversion the wheel cannot do) is DEBUG
// only; the other outcomes as every background write logs them.
void log_wheel_mode_outcome(std::uint8_t index, const hidpp::feature::hires_wheel::WheelModeChange& change,
                            const WriteOutcome<device::write::hires_wheel::ScrollWheelMode>& outcome);

// Resolves the job and starts the wheel thread; never waits on the device.
void spawn_wheel_mode_write(WriteJob job, hidpp::feature::hires_wheel::WheelModeChange change,
                            WriteTimings timings = {});

// The wheel thread's step; each spawn_X has its run_X.
asio::awaitable<WriteOutcome<device::write::hires_wheel::ScrollWheelMode>> run_wheel_mode_write(
    const WheelModeWrite& job);

void wheel_mode_write_thread_main(WheelModeWrite job) noexcept;

}  // namespace quillfen::agent_core::hardware
