#include "agent/server/device_frame.hpp"

#include <utility>
#include <variant>

#include "agent_core/orchestrator/shared_handles.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent::server {

using core::hid::route::DeviceRoute;
using device::DeviceError;
using device::DeviceOperation;
using device::inventory::channel_cache::RoutedChannel;

DeviceHandles DeviceHandles::from(const agent_core::orchestrator::SharedHandles& shared, DeviceTimings timings) {
  return DeviceHandles{shared.pointer_context(), shared.fn_lock_context(), shared.write_generations, timings};
}

asio::awaitable<FrameResult> run_framed(const DeviceHandles& handles, JobSide side, DeviceOperation operation,
                                        const DeviceRoute& route, FrameBody body) {
  const auto job = agent_core::hardware::WriteJob::create(
      route, side == JobSide::FnLock ? handles.fn_lock_side : handles.pointer_side);
  if (job.context().gate.is_suspended()) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  // No limit of its own: pairing may hold the receivers for a while.
  auto access = co_await job.context().receiver_access.shared();
  const auto target = job.resolve_target();
  const auto* routed = std::get_if<RoutedChannel>(&target);
  if (routed == nullptr) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  // The limit starts only now; a body done in the same wake-up as the timer
  // keeps its result.
  std::optional<FrameResult> done = co_await rt::with_timeout(handles.timings.request_limit, body(*routed));
  if (!done) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{operation}));
  FrameResult result = std::move(*done);
  co_return result;
}

}  // namespace quillfen::agent::server
