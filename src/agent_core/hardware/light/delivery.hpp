// Delivery of one light state through the light's raw route: the commands
// the light can take, one raw write each, under the route's light write lock
// for the whole state. A job overtaken while it waited for the lock, or a
// suspend between two commands, ends it without further writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent_core/hardware/context.hpp"
#include "core/config/device_identity.hpp"
#include "core/config/lighting.hpp"
#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/write/litra_command.hpp"

namespace quillfen::agent_core::hardware::light {

inline constexpr std::string_view kTarget = "quillfen_agent_core::hardware::light";

using LightGeneration = std::shared_ptr<std::atomic<std::uint64_t>>;

enum class LightApplied : std::uint8_t { Applied, Cancelled };
using LightApplyResult = std::expected<LightApplied, device::DeviceError>;

// Power, brightness, temperature: each only when the light has the control
// (and, for temperature, a value is set). Values are the encoder's to judge.
std::vector<device::write::litra::LitraCommand> light_commands(const core::config::LightCapabilities& capabilities,
                                                               const core::config::LightSettings& settings);

// Writes `settings` to `route` unless `counter` has moved past `generation`
// by the time the route's light write lock is held.
asio::awaitable<LightApplyResult> apply_light_state(std::uint64_t generation, context::LightContext context,
                                                    core::config::LightCapabilities capabilities,
                                                    core::config::LightSettings settings,
                                                    core::hid::route::DeviceRoute route, LightGeneration counter);

}  // namespace quillfen::agent_core::hardware::light
