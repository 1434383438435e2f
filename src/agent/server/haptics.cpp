/*
 * Plays haptic pulses and firmware checks one at a time in a single coroutine loop. A change of
 * the request watch first runs a pending check from the slot, then plays the watch's current
 * request, so there is no backlog of old pulses. Both kinds of work go through attempt, which
 * bounds a try by the time left overall, and attempt_body, which finds the route's channel and
 * bounds the feature work alone. Lost pulses feed HapticPacing, whose cool-down makes the loop
 * skip requests until it runs out or a new check resets it.
 */
#include "agent/server/haptics.hpp"

#include <functional>
#include <utility>
#include <variant>

#include "agent/server/server.hpp"
#include "agent_core/hardware/write_job.hpp"
#include "device/write/haptic.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent::server {

namespace {

using agent_core::action_ring::HapticRequest;
using agent_core::action_ring::HapticWatch;
using agent_core::hardware::context::HardwareContext;
using core::hid::route::DeviceRoute;
using device::DeviceError;
using device::DeviceOperation;
using Channel = std::shared_ptr<hidpp::channel::HidppChannel>;
using WorkResult = std::expected<bool, DeviceError>;
// The feature work of an attempt on the route's channel; true when it
// changed the device's configuration.
using Work = std::function<asio::awaitable<WorkResult>(Channel)>;

// A played pulse maps to false, because it leaves the device's configuration as it was.
asio::awaitable<WorkResult> play(Channel channel, DeviceRoute route, std::uint8_t pattern) {
  auto played = co_await device::write::haptic::play_pattern(std::move(channel), route, pattern);
  if (!played) co_return std::unexpected(std::move(played.error()));
  co_return false;
}

asio::awaitable<WorkResult> check(Channel channel, DeviceRoute route) {
  co_return co_await device::write::haptic::prepare(std::move(channel), route);
}

// Gives up at once while device I/O is suspended. Otherwise it waits for shared receiver access
// and resolves the target only after that wait, so the channel is the one current when the work
// starts.
asio::awaitable<WorkResult> attempt_body(HardwareContext hardware, DeviceRoute route, Work work,
                                         HapticClock::duration limit) {
  const auto job = agent_core::hardware::WriteJob::create(route, hardware);
  if (hardware.gate.is_suspended()) co_return std::unexpected(DeviceError(DeviceError::Hid{"host device I/O is suspended"}));
  // Not read again, but it has to stay a named local so that the access is held until the feature
  // work has ended.
  auto access = co_await hardware.receiver_access.shared();
  auto target = job.resolve_target();
  auto* routed = std::get_if<device::inventory::channel_cache::RoutedChannel>(&target);
  if (!routed) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  Channel channel = routed->channel;
  // This limit covers the feature work only. The wait for receiver access above is bounded by the
  // outer timeout in attempt.
  std::optional<WorkResult> done = co_await rt::with_timeout(limit, work(std::move(channel)));
  if (!done) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::PlayHaptic}));
  WorkResult result = std::move(*done);
  co_return result;
}

class Task {
 public:
  Task(HapticWatch::Receiver requests, std::shared_ptr<agent_core::action_ring::HapticCheckSlot> slot,
       HardwareContext hardware, HapticsTimings timings)
      : requests_(std::move(requests)),
        slot_(std::move(slot)),
        hardware_(std::move(hardware)),
        timings_(timings),
        pacing_(timings.cool_down) {}

  // The slot is looked at only after the watch has changed, so filling the slot alone does not
  // wake this loop.
  asio::awaitable<void> run() {
    for (;;) {
      const bool changed = co_await requests_.changed();
      if (!changed) co_return;
      if (auto route = slot_->take()) {
        // Cleared before the check, so a ring opened during a cool-down has its pulses admitted
        // again at once.
        pacing_.reset();
        co_await firmware_check(std::move(*route));
      }
      // Copied out, so nothing borrowed from the watch is held while the device work runs. It also
      // marks the value as seen, which lets has_changed in pulse tell that a newer request has
      // arrived.
      std::optional<HapticRequest> request = *requests_.borrow_and_update();
      if (!request) continue;
      // A request refused here is dropped, not kept for the end of the cool-down.
      if (!pacing_.admit(HapticClock::now())) continue;
      co_await pulse(std::move(*request));
    }
  }

 private:
  // None when the time left ran out first.
  asio::awaitable<std::optional<WorkResult>> attempt(DeviceRoute route, Work work,
                                                     HapticClock::duration left) {
    // With the default timings this outer limit is the shorter one: a pulse has at most 2 s and a
    // check 1 s, against 5 s for the feature work. A device that hangs therefore shows up as none,
    // not as RequestTimedOut.
    std::optional<WorkResult> done =
        co_await rt::with_timeout(left, attempt_body(hardware_, std::move(route), std::move(work), timings_.attempt));
    co_return done;
  }

  void lose(const std::string& interaction) {
    if (pacing_.count_loss(HapticClock::now())) {
      QF_INFO(kTarget, "ring haptics cooling down after repeated HID++ loss", {{"interaction", interaction}});
    }
  }

  // Makes up to three tries. However many of them fail, one request counts as at most one loss,
  // and a success sets the count back to zero.
  asio::awaitable<void> pulse(HapticRequest request) {
    // Set once and shared by the tries: with the default 2 s, a first try that fails after 0.5 s
    // leaves 1.5 s for the rest.
    const auto deadline = HapticClock::now() + timings_.pulse;
    const DeviceRoute route = request.route;
    const std::uint8_t pattern = request.pattern;
    for (int number = 1; number <= 3; ++number) {
      const auto left = deadline - HapticClock::now();
      if (left <= HapticClock::duration::zero()) {
        QF_WARN(kTarget, "ring haptic gave up — out of time to be feedback", {{"interaction", request.label}});
        lose(request.label);
        co_return;
      }
      // Named first: g++ 12 destroys temporaries of a co_await twice.
      Work work = [route, pattern](Channel channel) { return play(std::move(channel), route, pattern); };
      auto outcome = co_await attempt(route, std::move(work), left);
      if (!outcome) {
        // Cut off: the next round finds no time left.
        if (number == 3) lose(request.label);
        continue;
      }
      if (*outcome) {
        pacing_.delivered();
        co_return;
      }
      // A newer request makes another try of this one pointless, so the first failure then ends
      // it. It still counts as a loss.
      const bool superseded = requests_.has_changed();
      if (superseded || number == 3) {
        QF_WARN(kTarget, "Actions Ring haptic failed",
                {{"error", outcome->error().to_string()},
                 {"interaction", request.label},
                 {"attempt", number},
                 {"superseded", superseded}});
        lose(request.label);
        co_return;
      }
    }
  }

  // Makes up to two tries under one deadline. Failures here never count as losses, so they cannot
  // start a cool-down for the pulse that follows.
  asio::awaitable<void> firmware_check(DeviceRoute route) {
    const auto deadline = HapticClock::now() + timings_.check;
    for (int number = 1; number <= 2; ++number) {
      const auto left = deadline - HapticClock::now();
      if (left <= HapticClock::duration::zero()) {
        QF_WARN(kTarget, "firmware haptic check ran out of time — leaving it to the buzz");
        co_return;
      }
      // The lambda only forwards to a coroutine that takes its parameters by value, so the running
      // check does not depend on the captured route.
      Work work = [route](Channel channel) { return check(std::move(channel), route); };
      auto outcome = co_await attempt(route, std::move(work), left);
      if (!outcome) continue;
      if (*outcome) {
        // `*outcome` tests whether the check succeeded; the second star reads its bool, true when
        // the device's configuration had to be changed.
        if (**outcome) QF_INFO(kTarget, "firmware haptics were disarmed — re-enabled");
        co_return;
      }
      if (number == 2) {
        QF_WARN(kTarget, "could not verify firmware haptic state", {{"error", outcome->error().to_string()}});
      }
    }
  }

  HapticWatch::Receiver requests_;
  std::shared_ptr<agent_core::action_ring::HapticCheckSlot> slot_;
  HardwareContext hardware_;
  HapticsTimings timings_;
  HapticPacing pacing_;
};

}  // namespace

// The end of the cool-down is itself admitted: with a loss at 10 s and a 4 s cool-down, 13.9 s is
// refused and 14 s passes.
bool HapticPacing::admit(HapticClock::time_point now) {
  if (!until_) return true;
  if (now < *until_) return false;
  until_.reset();
  return true;
}

// With a threshold of 3, the first two losses return false; the third returns true, sets the end
// time and puts the count back to 0. Another cool-down therefore takes three fresh losses.
bool HapticPacing::count_loss(HapticClock::time_point now) {
  if (++losses_ < kLossesBeforeCoolDown) return false;
  losses_ = 0;
  until_ = now + cool_down_;
  return true;
}

asio::awaitable<void> run_ring_haptics(HapticWatch::Receiver requests,
                                       std::shared_ptr<agent_core::action_ring::HapticCheckSlot> check_slot,
                                       HardwareContext hardware, HapticsTimings timings) {
  // Lives in this coroutine's frame, so the object that run works on lasts until run has ended.
  Task task(std::move(requests), std::move(check_slot), std::move(hardware), timings);
  co_await task.run();
}

}  // namespace quillfen::agent::server
