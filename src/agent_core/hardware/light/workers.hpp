// Light re-apply workers: one long-lived thread per light route that writes
// the newest state the orchestrator queued for it. Each route's generation
// counter lets the worker skip states overtaken by a later re-apply or by a
// client's own light write.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "agent_core/hardware/light/delivery.hpp"
#include "device/route_locks.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::hardware::light {

struct LightReapplyJob {
  std::uint64_t generation = 0;
  context::LightContext context;
  core::config::LightCapabilities capabilities;
  core::config::LightSettings settings;
};

struct LightWorkerHandle {
  rt::UnboundedSender<LightReapplyJob> jobs;
  LightGeneration generation;
  // The route is the inventory's: its light state lock and raw lock stay in
  // their registries for as long as its worker does.
  device::route_locks::RouteLock state_lock;
  device::route_locks::RouteLock raw_lock;
};

// Route display text to that route's worker. One per process.
class LightWorkerRegistry {
 public:
  static LightWorkerRegistry& process();

  // Makes every state queued for the route so far stale; sends nothing.
  // False when the route has no worker.
  bool cancel(const core::hid::route::DeviceRoute& route);

 private:
  friend void dispatch_light_reapply(const context::LightContext&, std::optional<core::hid::route::DeviceRoute>,
                                     core::config::LightSettings, core::config::LightCapabilities);
  std::mutex mutex_;
  std::unordered_map<std::string, LightWorkerHandle> workers_;
};

// "quillfen-light-" and the route's display text with every ':' as '-'.
std::string light_worker_thread_name(const core::hid::route::DeviceRoute& route);

// Queues `settings` for the route's worker, starting the worker on the
// route's first dispatch. Never waits for the device or the worker.
void dispatch_light_reapply(const context::LightContext& context, std::optional<core::hid::route::DeviceRoute> route,
                            core::config::LightSettings settings, core::config::LightCapabilities capabilities);

// The worker thread's body.
void run_light_worker(core::hid::route::DeviceRoute route, rt::MpscReceiver<LightReapplyJob> jobs,
                      LightGeneration generation);

}  // namespace quillfen::agent_core::hardware::light
