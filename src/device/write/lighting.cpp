/*
 * Runs one lighting request from thread start to reply. The thread drives a coroutine on its own
 * io_context; that coroutine takes the route lock, then receiver access, then resolves the channel
 * and tries the colour paths in turn until one gives anything but "unsupported". The paths share a
 * context holding the deadline, the gate and the abandonment flag, which check_liveness tests and
 * run_guarded applies around a step. Resources are released in the reverse order of taking them,
 * and the outcome is sent only after the io_context is gone.
 */
#include "device/write/lighting.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <exception>
#include <string>
#include <utility>

#include "device/write/lighting/rgb.hpp"
#include "device/write/lookup.hpp"
#include "log/log.hpp"
#include "rt/thread.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::write::lighting {

using hidpp::feature::FeatureId;

namespace {

DeviceError lighting_timed_out() { return DeviceError::RequestTimedOut{DeviceOperation::Lighting}; }

// The only outcome that moves run_chain on to its next path. Success, a timeout or a lost device
// makes this false and ends the chain there.
bool failed_unsupported(const LightingResult& result, FeatureId feature) {
  return !result && is_unsupported(result.error(), feature);
}

// The first three paths get a copy of the channel pointer because a later one may still need it;
// the last takes it over. Its result is returned as it is, so "unsupported" from 0x8080 is the
// failure of the whole transaction.
asio::awaitable<LightingResult> run_chain(ChannelPtr channel, std::uint8_t index, Colour c,
                                          const LightingWriteContext& context) {
  auto zones = co_await apply_color_led_zones(channel, index, c.r, c.g, c.b, context);
  if (!failed_unsupported(zones, FeatureId::ColorLedEffects)) co_return zones;
  QF_DEBUG(kTarget, "no 0x8070 effect engine — trying 0x8071 RGB effects");

  auto effects = co_await rgb::apply_static_colour(channel, context, index, c);
  if (!failed_unsupported(effects, FeatureId::RgbEffects)) co_return effects;
  QF_DEBUG(kTarget, "no supported 0x8071 static effect — trying per-key paths");

  auto typed = co_await apply_per_key_typed(channel, index, c.r, c.g, c.b, context);
  if (!failed_unsupported(typed, FeatureId::PerKeyLighting2)) co_return typed;

  co_return co_await apply_per_key_raw(std::move(channel), index, c.r, c.g, c.b, context);
}

// Everything after the route lock. Its locals and the job go when it
// returns, before the caller lets the route lock go: the channel first, then
// receiver access, then the gate and the other handles.
asio::awaitable<LightingResult> locked_transaction(LightingJob job) {
  auto access = co_await rt::with_timeout(job.timings.receiver_access, job.receiver_access.shared());
  if (!access) co_return std::unexpected(lighting_timed_out());
  // Tested after the wait, since I/O may have been suspended while this transaction was queued for
  // access.
  if (job.gate.is_suspended()) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));

  auto resolved = job.target.resolve(job.channel_cache, job.route);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  std::optional<inventory::channel_cache::RoutedChannel> routed = std::move(*resolved);
  const std::uint8_t index = device_index(routed->route);
  // The write budget starts here, not when the job was made. With the default timings a job may
  // wait up to 5 s for the route lock and 5 s for receiver access and still has its full 5 s for
  // writing.
  LightingWriteContext context{job.gate,        job.channel_cache,
                               *routed,         job.abandoned,
                               std::chrono::steady_clock::now() + job.timings.write_budget,
                               job.timings};
  auto result = co_await run_chain(routed->channel, index, job.colour, context);
  // The context holds its own copy of the routed channel, so both copies have to go before
  // receiver access does.
  context.routed.channel.reset();
  routed.reset();
  access.reset();
  co_return result;
}

}  // namespace

// The lock is passed by value so that the coroutine frame shares ownership of the mutex while it
// waits.
asio::awaitable<rt::AsyncMutex::Guard> acquire_route_lock(RouteLock lock) {
  // The guard keeps the mutex alive on its own.
  co_return co_await lock->lock();
}

asio::awaitable<LightingResult> apply_keyboard_colour(LightingJob job) {
  auto held = co_await rt::with_timeout(job.timings.route_lock, acquire_route_lock(job.route_lock));
  if (!held) co_return std::unexpected(lighting_timed_out());
  // The requester may have given up during the wait for the lock; stopping here leaves the device
  // untouched. A null flag means the job cannot be abandoned.
  if (job.abandoned && job.abandoned->load()) co_return std::unexpected(lighting_timed_out());
  auto result = co_await locked_transaction(std::move(job));
  held.reset();
  co_return result;
}

// The order decides which error is seen: with the gate suspended and the deadline passed as well,
// the result is DeviceNotFound, not a timeout. Reaching the deadline exactly counts as passed.
std::optional<DeviceError> check_liveness(const LightingWriteContext& context) {
  if (context.gate.is_suspended()) return DeviceError::DeviceNotFound{};
  if (!context.channel_cache.still_serves(context.routed)) return DeviceError::DeviceNotFound{};
  if (context.abandoned && context.abandoned->load()) return lighting_timed_out();
  if (std::chrono::steady_clock::now() >= context.deadline) return lighting_timed_out();
  return std::nullopt;
}

// An awaitable does not start until it is awaited, so a step handed in after the context has died
// is dropped without sending anything. The step gets only what is left of the shared budget: 1200
// ms into a 5000 ms budget, it may take 3800 ms.
asio::awaitable<LightingResult> run_guarded(const LightingWriteContext& context,
                                            asio::awaitable<LightingResult> step) {
  if (auto dead = check_liveness(context)) co_return std::unexpected(std::move(*dead));
  const auto left = context.deadline - std::chrono::steady_clock::now();
  auto done = co_await rt::with_timeout(left, std::move(step));
  if (!done) co_return std::unexpected(lighting_timed_out());
  // A write that completed while I/O was suspended, the channel was
  // replaced, the requester gave up or the deadline passed did not count.
  if (auto dead = check_liveness(context)) co_return std::unexpected(std::move(*dead));
  co_return std::move(*done);
}

// A null channel error means the failure did not come from the channel, and it takes the general
// mapping.
DeviceError rgb_error_to_device_error(const hidpp::Error& error) {
  const auto* channel = error.channel_error();
  if (channel && channel->kind() == hidpp::channel::Error::Kind::Timeout) return lighting_timed_out();
  return map_hidpp_error(error, DeviceOperation::Lighting, FeatureId::RgbEffects);
}

// Being noexcept, the function must let nothing out, or the process would terminate. An exception
// that gets past the inner handler is reported at the end, and no result is sent for it.
void run_transaction_thread(LightingJob job, rt::OneshotSender<LightingResult> reply) noexcept {
  try {
    // Taken now because the job, route included, is moved away before the outcome is logged.
    const std::string route = job.route.to_string();
    LightingResult result;
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      result = std::unexpected(DeviceError(DeviceError::RuntimeInit{e.what()}));
    }
    if (runtime) {
      // run() must come before get(): this thread is the one that executes the coroutine, so
      // waiting on the future first would block forever. get() rethrows whatever the coroutine
      // threw, which lands in the outer handler.
      auto outcome = asio::co_spawn(*runtime, apply_keyboard_colour(std::move(job)), asio::use_future);
      runtime->run();
      result = outcome.get();
      runtime.reset();
    } else {
      // The transaction's inputs go without it running.
      LightingJob dropped = std::move(job);
    }
    if (result) {
      QF_DEBUG(kThreadTarget, "lighting transaction completed", {{"route", route}});
    } else {
      QF_WARN(kThreadTarget, "lighting transaction failed", {{"route", route}, {"error", result.error().to_string()}});
    }
    // Nobody waiting any more is not an error.
    reply.send(std::move(result));
  } catch (...) {
    rt::report_thread_panic(kThreadName, std::current_exception());
  }
}

// The thread is detached, so the returned receiver is the caller's only link to the outcome. If
// the thread does not start, the caller gets the error code and no receiver.
std::expected<rt::OneshotReceiver<LightingResult>, std::error_code> start_transaction_thread(LightingJob job) {
  auto [reply_tx, reply_rx] = rt::oneshot<LightingResult>();
  // The lambda is mutable because it moves the job and the sender out of its captures, which it
  // can do only once.
  auto thread = rt::spawn_thread(std::string(kThreadName),
                                 [job = std::move(job), reply = std::move(reply_tx)]() mutable {
                                   run_transaction_thread(std::move(job), std::move(reply));
                                 });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return std::move(reply_rx);
}

}  // namespace quillfen::device::write::lighting
