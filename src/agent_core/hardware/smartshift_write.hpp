// The ordered SmartShift write that the volatile re-apply makes: writes of
// one route's SmartShift take the route's turn and the newest one wins.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/setting_generations.hpp"
#include "core/hid/smartshift.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kSmartShiftWriteLabel = "SmartShift write";

enum class SmartShiftWriteResult : std::uint8_t { Written, Superseded };

// The route's SmartShift turn, the generation check, then the status write
// (skipped when the device already has it).
asio::awaitable<std::expected<SmartShiftWriteResult, device::DeviceError>> write_smartshift_in_turn(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation,
    const core::hid::smartshift::SmartShiftStatus& status);

// "SmartShift config written" or "... superseded by a newer one" at DEBUG;
// the other outcomes as every background write logs them.
void log_smartshift_outcome(std::uint8_t index, const core::hid::smartshift::SmartShiftStatus& status,
                            WriteOutcome<SmartShiftWriteResult> outcome);

}  // namespace quillfen::agent_core::hardware
