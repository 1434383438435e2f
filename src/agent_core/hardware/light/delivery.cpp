/*
 * Turns a light's settings into raw commands and sends them one after another. light_commands
 * picks the commands the capabilities allow; apply_light_state waits for the route's lock, checks
 * that its generation is still current, then delivers them. Cancellation is a successful result,
 * while an unsupported route, a timeout or a device failure is an error that ends the sequence.
 */
#include "agent_core/hardware/light/delivery.hpp"

#include "device/channel/raw_route.hpp"
#include "device/write/litra.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent_core::hardware::light {

namespace {

using context::LightContext;
using core::config::LightCapabilities;
using core::config::LightSettings;
using core::hid::route::DeviceRoute;
using device::DeviceError;
using device::write::litra::LitraCommand;

}  // namespace

// With all three capabilities but no temperature value the list holds power and brightness only.
// With no capabilities it is empty, and apply_light_state then reports Applied without a write.
std::vector<LitraCommand> light_commands(const LightCapabilities& capabilities, const LightSettings& settings) {
  std::vector<LitraCommand> commands;
  if (capabilities.power) commands.push_back({LitraCommand::Power{settings.enabled}});
  if (capabilities.brightness) commands.push_back({LitraCommand::BrightnessPercent{settings.brightness_percent}});
  if (capabilities.temperature && settings.temperature_kelvin) {
    commands.push_back({LitraCommand::TemperatureKelvin{*settings.temperature_kelvin}});
  }
  return commands;
}

asio::awaitable<LightApplyResult> apply_light_state(std::uint64_t generation, LightContext context,
                                                    LightCapabilities capabilities, LightSettings settings,
                                                    DeviceRoute route, LightGeneration counter) {
  auto lock = context.registries.light_states.lock_for(route);
  QF_TRACE(kTarget, "waiting for the light write lock", {{"route", route.to_string()}});
  auto held = co_await lock->lock();
  // Checked only once the lock is held, because the wait can be long: job 3 that waited behind a
  // client's write finds the counter at 4 and stops.
  if (counter->load() != generation) co_return LightApplied::Cancelled;
  for (const auto& command : light_commands(capabilities, settings)) {
    if (context.gate.is_suspended()) co_return LightApplied::Cancelled;
    const auto model = device::channel::raw_route::model_of(route);
    if (!model) co_return std::unexpected(DeviceError(DeviceError::LightUnsupported{"raw_hid_route"}));
    // The time limit covers one command, not the whole state. The outer result tells a timeout,
    // the inner one the device's own error; commands sent before either stay in effect.
    auto delivered = co_await rt::with_timeout(
        context.timings.command,
        device::write::litra::apply_raw_command(*context.transport, context.registries.litra_raw, *model, route, command,
                                                context.timings.raw));
    if (!delivered) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{device::DeviceOperation::Light}));
    if (!*delivered) co_return std::unexpected(std::move(delivered->error()));
  }
  co_return LightApplied::Applied;
}

}  // namespace quillfen::agent_core::hardware::light
