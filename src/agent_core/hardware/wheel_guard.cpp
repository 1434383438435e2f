#include "agent_core/hardware/wheel_guard.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent_core/hardware/wheel_mode_write.hpp"
#include "hidpp/channel.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using device::inventory::channel_cache::RoutedChannel;

struct GuardState {
  std::mutex lock;
  std::weak_ptr<hidpp::channel::HidppChannel> channel;
  core::hid::route::DeviceRoute route;
  std::uint8_t feature_index = 0;
  std::optional<WheelModeWriteArgs> args;
  std::optional<WheelGuardSource> source;
  bool armed = false;
  // Another program's write after this is the user's, and is kept.
  std::chrono::steady_clock::time_point settles_at;
  std::uint64_t fires = 0;
};

struct Guard {
  std::shared_ptr<GuardState> state;
  hidpp::channel::ListenerRegistration registration;
};

struct Guards {
  std::mutex lock;
  std::unordered_map<std::string, Guard> by_route;
};

Guards& guards() {
  static Guards* g = new Guards();  // never destroyed: reader threads may fire until the end
  return *g;
}

// What the guard's thread owns; the channel is taken only there, so the last
// reference is never dropped on the channel's own reader thread.
struct Rewrite {
  std::weak_ptr<hidpp::channel::HidppChannel> channel;
  core::hid::route::DeviceRoute route;
  WheelModeWriteArgs args;
  WheelGuardSource source;
};

asio::awaitable<std::expected<WheelModeResult, device::DeviceError>> rewrite_step(const WheelModeWrite& job) {
  return write_wheel_mode_in_turn(job.target, job.args.generation, job.args.change);
}

void rewrite_thread_main(Rewrite r) noexcept {
  try {
    auto channel = r.channel.lock();
    if (!channel) return;
    QF_DEBUG(kTarget, "wheel mode set by another program — writing it again",
             {{"index", r.source.index}, {"change", hidpp::feature::hires_wheel::debug(r.args.change)}});
    WheelModeWrite job{RoutedChannel{std::move(r.route), std::move(channel)}, kWheelModeWriteLabel,
                       std::move(r.source.receiver_access), std::move(r.source.gate), r.source.index,
                       std::move(r.args), r.source.timings};
    run_background_write<WheelModeResult>(
        std::move(job),
        [](const WheelModeWrite& w) { return write_under_access<WheelModeResult>(w, rewrite_step); },
        [](const WheelModeWrite& w, const WriteOutcome<WheelModeResult>& outcome) {
          log_wheel_mode_outcome(w.index, w.args.change, outcome);
        });
  } catch (...) {
    rt::report_thread_panic(kWheelGuardLabel, std::current_exception());
  }
}

// Whether a wheel in mode `flags` has what `change` asks for.
bool holds(const hidpp::feature::hires_wheel::WheelModeChange& change, std::uint8_t flags) {
  using hidpp::feature::hires_wheel::WheelModeChange;
  const auto mode = device::write::hires_wheel::ScrollWheelMode::from_flags(flags);
  if (const auto* r = std::get_if<WheelModeChange::Resolution>(&change.value)) return mode.resolution == r->resolution;
  if (const auto* i = std::get_if<WheelModeChange::Inversion>(&change.value)) return mode.inverted == i->inverted;
  const auto& both = std::get<WheelModeChange::ResolutionAndInversion>(change.value);
  return mode.resolution == both.resolution && mode.inverted == both.inverted;
}

// On the channel's reader thread: starts the write. The kernel's driver
// resets the wheel at every connect it sees, never on a user's behalf, so
// each of its writes that leaves the mode otherwise is answered; another
// program's write takes the arming, once, and only while the connect that
// armed it settles: later it is the user's choice.
void fire(GuardState& s, bool kernels, std::uint8_t mode) {
  std::optional<Rewrite> rewrite;
  {
    std::lock_guard lock(s.lock);
    if (!s.args || !s.source) return;
    if (kernels) {
      if (holds(s.args->change, mode)) return;
    } else {
      const bool settling = std::chrono::steady_clock::now() < s.settles_at;
      if (!std::exchange(s.armed, false) || !settling) return;
    }
    ++s.fires;
    rewrite = Rewrite{s.channel, s.route, *s.args, *s.source};
  }
  start_detached(kWheelGuardLabel, rewrite_thread_main, std::move(*rewrite));
}

hidpp::channel::NotificationListener guard_listener(std::weak_ptr<GuardState> weak, std::uint8_t device_index,
                                                    std::uint8_t feature_index) {
  return hidpp::channel::make_listener(
      [weak = std::move(weak), device_index, feature_index](const hidpp::HidppMessage& m, bool answered) {
        // Our own writes are answered; a notification carries software id 0.
        if (answered || m.software_id() == 0 || m.device_index() != device_index ||
            m.feature_index() != feature_index || m.function() != hidpp::feature::hires_wheel::kSetWheelMode)
          return;
        try {
          // The reply echoes the mode the write left.
          if (auto s = weak.lock()) fire(*s, m.software_id() == hidpp::channel::kKernelSoftwareId, m.param(0));
        } catch (...) {
          // The next connect's re-apply writes the wheel again.
        }
      });
}

WheelGuardFired update(const std::shared_ptr<GuardState>& state, WheelGuardArm& arm) {
  std::uint64_t mark = 0;
  {
    std::lock_guard lock(state->lock);
    state->args = WheelModeWriteArgs{std::move(arm.change), std::move(arm.generation)};
    state->source = std::move(arm.source);
    state->armed = true;
    state->settles_at = std::chrono::steady_clock::now() + state->source->timings.wheel_guard_settling;
    mark = state->fires;
  }
  return [weak = std::weak_ptr<GuardState>(state), mark] {
    const auto s = weak.lock();
    if (!s) return false;
    std::lock_guard lock(s->lock);
    return s->fires > mark;
  };
}

}  // namespace

WheelGuardFired arm_wheel_guard(WheelGuardArm arm) {
  const auto& channel = arm.target.channel;
  if (!channel) return [] { return false; };
  const std::uint8_t device_index = arm.source.index;
  hidpp::channel::ListenerRegistration replaced;
  Guards& all = guards();
  std::lock_guard lock(all.lock);
  Guard& g = all.by_route[arm.target.route.to_string()];
  if (g.state && g.state->channel.lock() == channel && g.state->feature_index == arm.feature_index) {
    return update(g.state, arm);
  }
  auto state = std::make_shared<GuardState>();
  state->channel = channel;
  state->route = arm.target.route;
  state->feature_index = arm.feature_index;
  auto fired = update(state, arm);
  replaced = std::move(g.registration);
  g.registration = channel->add_listener(guard_listener(state, device_index, arm.feature_index));
  g.state = std::move(state);
  return fired;
}

}  // namespace quillfen::agent_core::hardware
