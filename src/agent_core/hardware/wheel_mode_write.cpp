/*
 * Writes a wheel mode change in the route's turn and sorts the result into written, superseded or
 * failed. A background job goes from the spawn to its thread and through wheel_mode_step, which
 * supplies a guard source; the volatile re-apply calls the ordered write directly. Inside it the
 * generation check comes first, and the guard is armed when the verified write finds the wheel
 * feature. The guard's answer later decides whether a disagreeing read-back counts as a failure.
 */
#include "agent_core/hardware/wheel_mode_write.hpp"

#include <utility>

#include "agent_core/hardware/wheel_guard.hpp"
#include "core/text.hpp"
#include "device/write/lookup.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using device::inventory::channel_cache::RoutedChannel;
using hidpp::feature::hires_wheel::WheelModeChange;

namespace hw = hidpp::feature::hires_wheel;
using device::write::hires_wheel::WantedWheelMode;

// Sets only the fields the change names and leaves the others at their defaults. An Inversion
// change with inverted = true gives inverted = true and check_capability = true, with resolution
// untouched; a Resolution change does not turn the capability check on.
WantedWheelMode wanted_for(std::uint8_t index, const WheelModeChange& change) {
  WantedWheelMode wanted;
  wanted.index = index;
  if (const auto* r = std::get_if<WheelModeChange::Resolution>(&change.value)) {
    wanted.resolution = r->resolution;
  } else if (const auto* i = std::get_if<WheelModeChange::Inversion>(&change.value)) {
    wanted.inverted = i->inverted;
    wanted.check_capability = true;
  } else {
    const auto& both = std::get<WheelModeChange::ResolutionAndInversion>(change.value);
    wanted.resolution = both.resolution;
    wanted.inverted = both.inverted;
    wanted.check_capability = true;
  }
  return wanted;
}

// Matches exactly one error value, so other failures stay failures even when the guard has fired.
bool read_back_disagreed(const device::DeviceError& e) {
  return e == device::write::unsupported_response(device::DeviceOperation::WriteWheelMode,
                                                  hidpp::feature::FeatureId::HiResWheel);
}

// Takes the guard by value so that it lives in the coroutine frame, where &guard stays valid
// across each suspension. wheel_mode_step is no coroutine, and a local there would be gone before
// the write ran.
asio::awaitable<std::expected<WheelModeResult, device::DeviceError>> guarded_step(const WheelModeWrite& job,
                                                                                   WheelGuardSource guard) {
  co_return co_await write_wheel_mode_in_turn(job.target, job.args.generation, job.args.change, &guard);
}

asio::awaitable<std::expected<WheelModeResult, device::DeviceError>> wheel_mode_step(const WheelModeWrite& job) {
  return guarded_step(job, WheelGuardSource{job.receiver_access, job.gate, job.index, job.timings});
}

}  // namespace

asio::awaitable<std::expected<WheelModeResult, device::DeviceError>> write_wheel_mode_in_turn(
    const RoutedChannel& target, const WriteGeneration& generation, const WheelModeChange& change,
    const WheelGuardSource* guard) {
  auto turn = co_await take_turn(generation);
  // Leaves before the guard is armed, so an outdated write cannot replace the change and
  // generation that a newer one gave the guard.
  if (!turn) co_return Superseded{};
  device::write::hires_wheel::FeatureFound found;
  WheelGuardFired guard_fired;
  // Without a guard, or when the write fails before the feature is found, guard_fired stays empty;
  // it is tested before the call below because calling an empty std::function throws.
  if (guard) {
    // The captured references hold because this frame stays alive while the write is awaited.
    found = [&target, &generation, &change, guard, &guard_fired](std::uint8_t feature_index) {
      guard_fired = arm_wheel_guard(WheelGuardArm{target, feature_index, change, generation, *guard});
    };
  }
  auto written = co_await device::write::hires_wheel::write_mode_verified(
      target.channel, wanted_for(device_index(target.route), change), std::move(found));
  if (!written) {
    // The kernel's driver sets the wheel at connect. When its write lands
    // between ours and the read-back, the read-back disagrees, but the guard
    // has already started writing the change again, and that write reports.
    if (guard_fired && guard_fired() && read_back_disagreed(written.error())) co_return Superseded{};
    // A disagreeing read-back also ends here when no guard was armed or the guard has not fired:
    // nothing else is writing the change again.
    co_return std::unexpected(std::move(written.error()));
  }
  co_return *written;
}

void log_wheel_mode_outcome(std::uint8_t index, const WheelModeChange& change,
                            const WriteOutcome<WheelModeResult>& outcome) {
  if (const auto* done = std::get_if<WheelModeResult>(&outcome)) {
    if (std::holds_alternative<Superseded>(*done)) {
      QF_DEBUG(kTarget, "wheel mode write superseded by a newer one", {{"index", index}, {"change", hw::debug(change)}});
    } else {
      QF_DEBUG(kTarget, "native wheel mode written", {{"index", index}, {"change", hw::debug(change)}});
    }
  } else if (std::holds_alternative<WriteTimedOut>(outcome)) {
    log_write_timed_out(kWheelModeWriteLabel, index);
  } else if (const auto* e = std::get_if<device::DeviceError>(&outcome)) {
    if (const auto* u = e->get_if<device::DeviceError::FeatureUnsupported>()) {
      QF_DEBUG(kTarget, "native wheel mode unsupported",
               {{"index", index}, {"change", hw::debug(change)}, {"feature", core::text::hex4(u->feature_hex)}});
    } else {
      log_write_failed(kWheelModeWriteLabel, index, *e);
    }
  } else {
    // The one outcome left is a write that the suspended gate held back.
    log_write_suspended(kWheelModeWriteLabel);
  }
}

void spawn_wheel_mode_write(WriteJob job, WheelModeChange change, WriteTimings timings) {
  // Drawn before resolution: a write skipped for want of a target still
  // supersedes the older ones.
  auto generation = job.context().registries.generations.wheel_mode.begin(job.route());
  spawn_background_write(std::move(job), kWheelModeWriteLabel, WheelModeWriteArgs{std::move(change), std::move(generation)},
                         wheel_mode_write_thread_main, timings);
}

asio::awaitable<WriteOutcome<WheelModeResult>> run_wheel_mode_write(const WheelModeWrite& job) {
  co_return co_await write_under_access<WheelModeResult>(job, wheel_mode_step);
}

void wheel_mode_write_thread_main(WheelModeWrite job) noexcept {
  run_background_write<WheelModeResult>(std::move(job), run_wheel_mode_write,
                                        [](const WheelModeWrite& w, const WriteOutcome<WheelModeResult>& outcome) {
                                          log_wheel_mode_outcome(w.index, w.args.change, outcome);
                                        });
}

}  // namespace quillfen::agent_core::hardware
