// The frame every device-addressed method runs in: refuse while host device
// I/O is suspended, wait for shared receiver access, resolve the route, and
// only then run the body under the request limit.
#pragma once

#include <chrono>
#include <expected>
#include <functional>

#include <asio/awaitable.hpp>

#include "agent_core/hardware/context.hpp"
#include "agent_core/hardware/write_generations.hpp"
#include "agent_core/hardware/write_job.hpp"
#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/write/lighting.hpp"
#include "device/write/smartshift.hpp"

namespace quillfen::agent_core::orchestrator {
struct SharedHandles;
}

namespace quillfen::agent::server {

struct DeviceTimings {
  // A method's device work, counted from the moment its route is resolved.
  std::chrono::milliseconds request_limit{5000};
  // Before the one retry of a SmartShift write refused as transient.
  std::chrono::milliseconds smartshift_retry = device::write::smartshift::kRetryPause;
  // The lighting worker's own limits.
  device::write::lighting::LightingTimings lighting;
};

// What the device methods take from the orchestrator's shared handles at
// start-up: both sides' hardware contexts and the Fn-lock generations that
// the background Fn-lock writes draw from as well.
struct DeviceHandles {
  agent_core::hardware::context::HardwareContext pointer_side;
  agent_core::hardware::context::HardwareContext fn_lock_side;
  agent_core::hardware::WriteGenerations fn_lock_generations;
  DeviceTimings timings;

  static DeviceHandles from(const agent_core::orchestrator::SharedHandles& shared, DeviceTimings timings = {});
};

enum class JobSide : unsigned char { Pointer, FnLock };

using FrameResult = std::expected<void, device::DeviceError>;
// The method's own steps on the resolved route; it keeps its result itself.
using FrameBody = std::function<asio::awaitable<FrameResult>(const device::inventory::channel_cache::RoutedChannel&)>;

// Runs `body` for `route` inside the frame; the frame's own failures are
// `DeviceNotFound` and `RequestTimedOut {operation}`. Logs nothing.
asio::awaitable<FrameResult> run_framed(const DeviceHandles& handles, JobSide side, device::DeviceOperation operation,
                                        const core::hid::route::DeviceRoute& route, FrameBody body);

}  // namespace quillfen::agent::server
