// Keyboard lighting requests: each runs as one lighting transaction on a
// `quillfen-rgb` thread of its own; the caller gets the reply at once and
// may wait for it or drop it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>

#include "agent_core/hardware/write_job.hpp"
#include "core/config/lighting.hpp"
#include "device/error.hpp"
#include "device/write/lighting.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent_core::hardware {

// A started transaction.
struct LightingWorker {
  // Set it once nobody waits for the reply any more: a transaction still
  // waiting for its route then ends without touching the device.
  std::shared_ptr<std::atomic<bool>> abandoned;
  rt::OneshotReceiver<device::write::lighting::LightingResult> reply;
};

// The colour the setting asks for: each channel scaled by the brightness
// (rounding down), black when the setting is off.
device::write::lighting::Colour lighting_colour(const core::config::Lighting& setting) noexcept;

// Builds the job from the write job's context (the route's lock from its
// lighting locks) and starts its thread; `Hid` "could not start lighting
// worker: {}" when no thread can be started.
std::expected<LightingWorker, device::DeviceError> start_lighting_worker(
    const WriteJob& job, const core::config::Lighting& setting,
    device::write::lighting::LightingTimings timings = {});

}  // namespace quillfen::agent_core::hardware
