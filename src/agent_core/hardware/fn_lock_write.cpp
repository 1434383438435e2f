/*
 * Sets a keyboard's Fn-lock from a background thread. fn_lock_background_write pairs the requested
 * state with a fresh generation and starts the thread, whose step ends in apply_fn_lock; log_done
 * then reports the result. Being overtaken is a normal outcome here, carried in the same variant
 * as a completed write, while device failures travel as the error.
 */
#include "agent_core/hardware/fn_lock_write.hpp"

#include <utility>

#include "agent_core/hardware/setting_generations.hpp"
#include "device/write/fn_lock.hpp"

namespace quillfen::agent_core::hardware {

using core::hid::route::DeviceRoute;
using device::inventory::channel_cache::RoutedChannel;

namespace fn_lock {

asio::awaitable<std::expected<FnLockOutcome, device::DeviceError>> apply_fn_lock(const RoutedChannel& target,
                                                                               const WriteGeneration& generation,
                                                                               bool on) {
  // The turn is a local held across the device call below, so two writes to one route cannot
  // overlap. The generation is judged when the turn comes, not again during the write.
  auto turn = co_await take_turn(generation);
  if (!turn) co_return Superseded{};
  auto written = co_await device::write::fn_lock::write_state(target.channel, device_index(target.route), on);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return Written{*written};
}

}  // namespace fn_lock

namespace {

// Passes references into `write` on to the coroutine, so `write` must outlive the returned
// awaitable.
asio::awaitable<std::expected<fn_lock::FnLockOutcome, device::DeviceError>> fn_lock_step(const FnLockWrite& write) {
  return fn_lock::apply_fn_lock(write.target, write.args.generation, write.args.on);
}

void log_done(const FnLockWrite& write, const fn_lock::FnLockOutcome& outcome) {
  if (const auto* w = std::get_if<fn_lock::Written>(&outcome)) {
    // `on` is the state that was requested, `default` the one the keyboard reported; the two may
    // differ.
    QF_DEBUG(kTarget, "Fn-lock written", {{"index", write.index}, {"on", write.args.on}, {"default", w->default_on}});
  } else {
    QF_DEBUG(kTarget, "Fn-lock write superseded by a newer one", {{"index", write.index}, {"on", write.args.on}});
  }
}

}  // namespace

void fn_lock_background_write(const context::HardwareContext& fn_lock_side, const WriteGenerations& generations,
                              const DeviceRoute& route, bool on, WriteTimings timings) {
  auto job = WriteJob::create(route, fn_lock_side);
  // Drawn on the caller's thread, so generations follow the order of the calls and not the order
  // in which threads start.
  auto generation = generations.begin(route);
  spawn_background_write(std::move(job), kFnLockWriteLabel, FnLockWriteArgs{std::move(generation), on},
                         fn_lock_write_thread_main, timings);
}

asio::awaitable<WriteOutcome<fn_lock::FnLockOutcome>> run_fn_lock_write(const FnLockWrite& write) {
  co_return co_await write_under_access<fn_lock::FnLockOutcome>(write, fn_lock_step);
}

void fn_lock_write_thread_main(FnLockWrite write) noexcept {
  background_write_main<fn_lock::FnLockOutcome>(std::move(write), run_fn_lock_write, log_done);
}

}  // namespace quillfen::agent_core::hardware
