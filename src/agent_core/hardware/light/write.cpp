/*
 * Carries out a single light command for a client and returns the device's answer. It shares the
 * generation counter and the per-route light lock with the background re-apply, and the order
 * matters: pending re-applies are made stale first, then the lock is awaited, then the command
 * goes out.
 */
#include "agent_core/hardware/light/write.hpp"

#include "agent_core/hardware/light/workers.hpp"
#include "device/channel/raw_route.hpp"
#include "device/write/litra.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent_core::hardware::light {

using context::LightContext;
using core::hid::route::DeviceRoute;

asio::awaitable<std::expected<void, device::DeviceError>> write_light_state(LightContext context, DeviceRoute route,
                                                                            device::write::litra::LitraCommand command) {
  using device::DeviceError;
  // Has to come before the lock: a re-apply waiting for the same lock then finds itself stale when
  // it gets it. One already writing finishes first, so this command still lands last. Without a
  // worker there is nothing to make stale.
  LightWorkerRegistry::process().cancel(route);
  if (context.gate.is_suspended()) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  // A route that is no light gets no lock: routes a client makes up must
  // not reach the registry.
  const auto model = device::channel::raw_route::model_of(route);
  if (!model) co_return std::unexpected(DeviceError(DeviceError::LightUnsupported{"raw_hid_route"}));
  auto lock = context.registries.light_states.lock_for(route);
  auto held = co_await lock->lock();
  // Asked again because I/O may have been suspended during the wait for the lock.
  if (context.gate.is_suspended()) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  auto written = co_await rt::with_timeout(
      context.timings.client_write,
      device::write::litra::apply_raw_command(*context.transport, context.registries.litra_raw, *model, route,
                                              std::move(command), context.timings.raw));
  if (!written) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{device::DeviceOperation::Light}));
  co_return std::move(*written);
}

}  // namespace quillfen::agent_core::hardware::light
