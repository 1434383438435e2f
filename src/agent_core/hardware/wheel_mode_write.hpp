// The background hi-res wheel write of a configuration reload, and the
// ordered wheel step that the volatile re-apply shares with it: writes of
// one route's wheel mode take the route's turn and the newest one wins.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <variant>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/setting_generations.hpp"
#include "device/write/hires_wheel.hpp"
#include "hidpp/feature/hires_wheel.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kWheelModeWriteLabel = "wheel mode write";

struct WheelModeWriteArgs {
  hidpp::feature::hires_wheel::WheelModeChange change;
  WriteGeneration generation;
};

using WheelModeWrite = BackgroundWrite<WheelModeWriteArgs>;

// The mode now in effect, or `Superseded`: a newer write took the turn, or
// the guard is writing the change again after another program's write.
using WheelModeResult = std::variant<device::write::hires_wheel::ScrollWheelMode, Superseded>;

struct WheelGuardSource;

// The route's wheel turn, the generation check, then one verified wheel
// write for `change`, its read of the current mode included. With `guard`,
// the route's wheel guard is armed once the feature is found, and a
// read-back spoilt by another program's write (the guard fired) is no
// failure of ours.
asio::awaitable<std::expected<WheelModeResult, device::DeviceError>> write_wheel_mode_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    const hidpp::feature::hires_wheel::WheelModeChange& change, const WheelGuardSource* guard = nullptr);

// A missing wheel feature (or an inversion the wheel cannot do) is DEBUG
// only; the other outcomes as every background write logs them.
void log_wheel_mode_outcome(std::uint8_t index, const hidpp::feature::hires_wheel::WheelModeChange& change,
                            const WriteOutcome<WheelModeResult>& outcome);

// Draws the route's next wheel generation from the job's registries, then
// resolves the job and starts the wheel thread; never waits on the device.
void spawn_wheel_mode_write(WriteJob job, hidpp::feature::hires_wheel::WheelModeChange change,
                            WriteTimings timings = {});

// The wheel thread's step; each spawn_X has its run_X.
asio::awaitable<WriteOutcome<WheelModeResult>> run_wheel_mode_write(const WheelModeWrite& job);

void wheel_mode_write_thread_main(WheelModeWrite job) noexcept;

}  // namespace quillfen::agent_core::hardware
