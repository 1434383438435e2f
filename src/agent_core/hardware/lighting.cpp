/*
 * Starts keyboard lighting transactions. lighting_colour reduces the setting to one colour, and
 * start_lighting_worker packs it with the route's lock and the shared context into a job for a new
 * thread, handing back the reply channel and the abandon flag.
 */
#include "agent_core/hardware/lighting.hpp"

#include <string>

namespace quillfen::agent_core::hardware {

namespace {

std::uint8_t scaled(std::uint8_t channel, std::uint8_t brightness) noexcept {
  // A channel of 200 at brightness 50 gives 10000 and so 100. The limit of 25600 is the first
  // product whose hundredth, 256, no longer fits a byte; 25599 still gives 255.
  const unsigned product = unsigned{channel} * brightness;
  // Only a brightness above 100 gets here; the channel is kept as set.
  if (product >= 25600) return channel;
  return static_cast<std::uint8_t>(product / 100);
}

}  // namespace

device::write::lighting::Colour lighting_colour(const core::config::Lighting& setting) noexcept {
  if (!setting.enabled) return {};
  const auto& c = setting.color;
  return {scaled(c.red, setting.brightness), scaled(c.green, setting.brightness), scaled(c.blue, setting.brightness)};
}

std::expected<LightingWorker, device::DeviceError> start_lighting_worker(
    const WriteJob& job, const core::config::Lighting& setting, device::write::lighting::LightingTimings timings) {
  const auto& context = job.context();
  // The job and the returned worker share this one flag, which is how the caller's later change
  // reaches the running thread.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  device::write::lighting::LightingJob lighting{
      job.route(),
      lighting_colour(setting),
      context.receiver_access,
      context.gate,
      context.target,
      context.channel_cache,
      context.registries.lighting.lock_for(job.route()),
      abandoned,
      timings,
  };
  auto reply = device::write::lighting::start_transaction_thread(std::move(lighting));
  if (!reply) {
    return std::unexpected(
        device::DeviceError(device::DeviceError::Hid{"could not start lighting worker: " + reply.error().message()}));
  }
  return LightingWorker{std::move(abandoned), std::move(*reply)};
}

}  // namespace quillfen::agent_core::hardware
