/*
 * Re-applies light settings on one background thread per route. dispatch_light_reapply finds or
 * starts the route's worker in the process-wide registry, raises the route's generation and queues
 * a job carrying that number. run_light_worker takes jobs off the queue, drops stale ones and runs
 * apply_light_state to completion on its own io_context before taking the next. The generation
 * counter is shared by the registry entry, the worker and the delivery, so raising it in cancel is
 * enough to make queued jobs stale.
 */
#include "agent_core/hardware/light/workers.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/text.hpp"
#include "log/log.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::hardware::light {

namespace {

using context::LightContext;
using core::config::LightCapabilities;
using core::config::LightSettings;
using core::hid::route::DeviceRoute;

void log_outcome(const std::string& route, const LightSettings& settings, const LightApplyResult& result) {
  if (!result) {
    QF_WARN(kTarget, "light settings re-apply failed", {{"route", route}, {"error", result.error().debug()}});
  } else if (*result == LightApplied::Cancelled) {
    QF_DEBUG(kTarget, "skipping canceled light re-apply", {{"route", route}});
  } else {
    const std::string temperature =
        core::text::debug_option(settings.temperature_kelvin, [](std::uint16_t k) { return std::to_string(k); });
    QF_INFO(kTarget, "light re-apply completed",
            {{"route", route},
             {"enabled", settings.enabled},
             {"brightness", settings.brightness_percent},
             {"temperature", temperature}});
  }
}

}  // namespace

LightWorkerRegistry& LightWorkerRegistry::process() {
  static auto* registry = new LightWorkerRegistry();  // leaked: its workers never end
  return *registry;
}

bool LightWorkerRegistry::cancel(const DeviceRoute& route) {
  const std::string key = route.to_string();
  std::lock_guard lock(mutex_);
  auto it = workers_.find(key);
  if (it == workers_.end()) return false;
  // Jobs hold the number they were queued with, so one step makes them all unequal to the counter.
  // A delivery already past its own check is not stopped; a client's write waits for that one on
  // the route's light lock.
  it->second.generation->fetch_add(1);
  return true;
}

std::string light_worker_thread_name(const DeviceRoute& route) {
  std::string name = "quillfen-light-" + route.to_string();
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

void dispatch_light_reapply(const LightContext& context, std::optional<DeviceRoute> route, LightSettings settings,
                            LightCapabilities capabilities) {
  if (!route) {
    QF_DEBUG(kTarget, "no target device — light write skipped");
    return;
  }
  auto& registry = LightWorkerRegistry::process();
  const std::string key = route->to_string();
  std::optional<LightWorkerHandle> handle;
  {
    // Held from the lookup to the insertion, so two first dispatches for one route cannot both
    // start a worker. The handle is copied out, which lets the send below run without the lock.
    std::lock_guard lock(registry.mutex_);
    if (auto it = registry.workers_.find(key); it != registry.workers_.end()) {
      handle = it->second;
    } else {
      auto [sender, receiver] = rt::unbounded_mpsc<LightReapplyJob>();
      auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
      auto state_lock = context.registries.light_states.lock_for(*route);
      auto raw_lock = context.registries.litra_raw.lock_for(*route);
      auto thread = rt::spawn_thread(light_worker_thread_name(*route),
                                     [route = std::move(*route), receiver = std::move(receiver),
                                      generation]() mutable {
                                       run_light_worker(std::move(route), std::move(receiver), std::move(generation));
                                     });
      if (!thread) {
        QF_WARN(kTarget, "could not spawn light worker", {{"route", key}, {"error", thread.error().message()}});
        return;
      }
      thread->detach();
      handle = LightWorkerHandle{std::move(sender), std::move(generation), std::move(state_lock), std::move(raw_lock)};
      registry.workers_.insert_or_assign(key, *handle);
    }
  }
  // The job gets the value the counter now has: the first dispatch moves it from 0 to 1 and queues
  // job 1. If cancel then raises it to 2, the worker compares 1 with 2 and skips the job.
  const std::uint64_t generation = handle->generation->fetch_add(1) + 1;
  if (handle->jobs.send(LightReapplyJob{generation, context, std::move(capabilities), std::move(settings)})) return;

  QF_WARN(kTarget, "light re-apply worker stopped", {{"route", key}});
  // The send fails once the worker's receiver is gone. Removing the entry lets the next dispatch
  // start a fresh worker; these settings are not queued again. If the counter has moved on since,
  // the entry stays.
  std::lock_guard lock(registry.mutex_);
  if (auto it = registry.workers_.find(key);
      it != registry.workers_.end() && it->second.generation->load() == generation) {
    registry.workers_.erase(it);
  }
}

void run_light_worker(DeviceRoute route, rt::MpscReceiver<LightReapplyJob> jobs, LightGeneration generation) {
  const std::string key = route.to_string();
  std::unique_ptr<asio::io_context> runtime;
  try {
    runtime = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    QF_WARN(kTarget, "light worker runtime init failed", {{"route", key}, {"error", e.what()}});
    // Returning destroys the receiver, so a later send fails and dispatch_light_reapply gets to
    // drop the dead entry.
    return;
  }
  while (auto job = jobs.blocking_recv()) {
    // Only the newest queued state is worth writing.
    while (auto newer = jobs.try_recv()) job = std::move(*newer);
    // Spares a stale job the wait for the light lock. apply_light_state compares again under that
    // lock, since the counter may move in between.
    if (job->generation != generation->load()) {
      QF_DEBUG(kTarget, "skipping superseded light re-apply", {{"route", key}});
      continue;
    }
    if (job->context.gate.is_suspended()) {
      QF_DEBUG(kTarget, "host device I/O suspended — light re-apply skipped", {{"route", key}});
      continue;
    }
    try {
      auto done = asio::co_spawn(*runtime,
                                 apply_light_state(job->generation, job->context, job->capabilities, job->settings,
                                                   route, generation),
                                 asio::use_future);
      // run() leaves the context stopped when its work is done. Without a restart the next job's
      // run() would return at once, and done.get() would wait forever on a coroutine that never
      // ran.
      runtime->restart();
      runtime->run();
      log_outcome(key, job->settings, done.get());
    } catch (...) {
      // An exception from the delivery comes back out of done.get(); catching it here costs only
      // this job and keeps the worker alive for later ones.
      rt::report_thread_panic(rt::this_thread_name(), std::current_exception());
    }
  }
}

}  // namespace quillfen::agent_core::hardware::light
