// The re-apply of the settings a device forgets when it reconnects: wheel
// mode, DPI and SmartShift, in that order, on one background thread under
// shared receiver access, each step with its own deadline and its own
// outcome event. Nothing is reported back to the caller.
//
// Each setting draws its generation when the re-apply is started, from the
// registry every other writer of that setting uses, and each step takes the
// route's turn for its setting: a reload's wheel write or a DPI action
// started after the re-apply wins over it, whichever reaches the device
// first.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/setting_generations.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "core/hid/smartshift.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kVolatileReapplyLabel = "volatile reapply";

// A value to write and the generation it drew for its setting.
template <class V>
struct OrderedValue {
  V value;
  WriteGeneration generation;
};

struct VolatileReapplyArgs {
  std::optional<OrderedValue<hidpp::feature::hires_wheel::WheelModeChange>> wheel;
  std::optional<OrderedValue<std::uint16_t>> dpi;
  std::optional<OrderedValue<core::hid::smartshift::SmartShiftStatus>> smartshift;
};

using VolatileReapply = BackgroundWrite<VolatileReapplyArgs>;

// Draws a generation for each present value from the job's registries, then
// resolves the job; without a target logs "volatile reapply skipped",
// otherwise starts the re-apply thread and returns at once. Nothing is
// started when all three values are absent.
void spawn_volatile_reapply(WriteJob job, std::optional<hidpp::feature::hires_wheel::WheelModeChange> wheel,
                            std::optional<std::uint16_t> dpi,
                            std::optional<core::hid::smartshift::SmartShiftStatus> smartshift,
                            WriteTimings timings = {});

// The steps under shared receiver access; false when device I/O was
// suspended and nothing was tried.
asio::awaitable<bool> reapply_volatile_settings(const VolatileReapply& reapply);

void volatile_reapply_thread_main(VolatileReapply reapply) noexcept;

}  // namespace quillfen::agent_core::hardware
