/*
 * Undoes the diverts of a session through whichever channel serves the device now. `make` builds
 * the job, `restore_controls` supplies its writes, and `run_restore` decides whether they may run
 * and whether the run counts as done. The job carries `force` and `warned` from one run to the
 * next, so the caller has to keep passing back the job it was given.
 */
#include "device/session/capture_restore.hpp"

#include <variant>

#include "device/channel/observe.hpp"
#include "device/thumbwheel.hpp"
#include "hidpp/feature.hpp"
#include "log/log.hpp"

namespace quillfen::device::session::capture_restore {

using core::hid::route::DeviceRoute;
using inventory::channel_cache::ChannelCache;

std::optional<PendingRestore> PendingRestore::make(std::vector<CapturedControl> controls, std::uint8_t reprog_index,
                                                   std::optional<std::uint8_t> thumbwheel_index, DeviceRoute route,
                                                   const std::shared_ptr<hidpp::channel::HidppChannel>& channel) {
  if (controls.empty() && !thumbwheel_index) return std::nullopt;
  std::optional<CapturedControls> captured;
  // Left unset for an empty list, so a job for the thumb wheel alone skips the control writes and
  // `reprog_index` goes unused.
  if (!controls.empty()) captured = CapturedControls{std::move(controls), reprog_index};
  return PendingRestore{{std::move(route), channel, false, false}, std::move(captured), thumbwheel_index};
}

void restore_on_own_channel_when_back(OwedRestore& owed, const ChannelCache& cache) {
  if (owed.force) return;
  const auto own = owed.session_channel.lock();
  // A session channel that is gone needs no forcing: `run_restore` then has no own channel to hold
  // back from.
  if (!own) return;
  const auto routed = cache.resolve(owed.route);
  if (!routed || !inventory::channel_cache::same_channel(own, routed->channel)) return;
  owed.force = true;
  QF_DEBUG(kTarget, "device is served by its session's channel again — restoring there",
           {{"route", owed.route.to_string()}});
}

asio::awaitable<bool> run_restore(OwedRestore& owed, const ChannelCache& cache, RestoreWrites writes) {
  const auto routed = cache.resolve(owed.route);
  if (!routed) co_return false;
  if (!owed.force) {
    // Unforced, only a channel other than the session's own is written to.
    const auto own = owed.session_channel.lock();
    if (own && inventory::channel_cache::same_channel(own, routed->channel)) co_return false;
  }
  const bool all_ok = co_await writes(*routed, core::hid::route::device_index(owed.route));
  // Set after the writes, so every failure of the first failing run still logs at WARN and the
  // quieter level starts with the next run.
  if (!all_ok) owed.warned = true;
  // The route can move to another channel while the writes are awaited. Such a run is not done
  // even though each write succeeded, and it leaves `warned` as it was.
  co_return all_ok && cache.still_serves(*routed);
}

bool warn_restore_failed(const std::expected<void, hidpp::Error>& outcome, std::string_view control, bool repeat) {
  if (outcome) return true;
  if (repeat) {
    QF_DEBUG(kTarget, "failed to restore control mapping",
             {{"error", outcome.error().debug()}, {"control", control}});
  } else {
    QF_WARN(kTarget, "failed to restore control mapping",
            {{"error", outcome.error().debug()}, {"control", control}});
  }
  return false;
}

// Other failures give false, which lets the remaining writes go ahead.
bool unanswered(const hidpp::Error& error) noexcept {
  const auto* channel = error.channel_error();
  if (!channel) return false;
  return channel->kind() == hidpp::channel::Error::Kind::NoResponse ||
         channel->kind() == hidpp::channel::Error::Kind::Timeout;
}

asio::awaitable<std::optional<PendingRestore>> restore_controls(PendingRestore job, const ChannelCache& cache) {
  const auto writes = [&job](const inventory::channel_cache::RoutedChannel& routed,
                             std::uint8_t index) -> asio::awaitable<bool> {
    bool all_ok = true;
    bool silent = false;
    const auto note = [&](const std::expected<void, hidpp::Error>& outcome, std::string_view control) {
      if (warn_restore_failed(outcome, control, job.warned)) return;
      all_ok = false;
      // A failure that is not a silence leaves this false and the next control is still tried; a
      // silence ends the loop and skips the thumb wheel as well.
      silent = unanswered(outcome.error());
    };

    if (job.captured) {
      // Subscribed while writing, so the device's notifications in between
      // have a receiver.
      const auto observation =
          channel::observe_controls_shared(routed.channel, index, job.captured->feature_index);
      const hidpp::feature::FeatureHandle feature{routed.channel, index, job.captured->feature_index};
      for (const auto& control : job.captured->controls) {
        if (silent) break;
        hidpp::feature::reprog_controls::ControlReporting native;
        native.divert = false;
        native.raw_xy = false;
        // Remap is the one value taken from the earlier reading; divert and raw XY are cleared
        // whatever they were then.
        native.remap = control.before.remap;
        auto written = co_await hidpp::feature::reprog_controls::set_reporting(feature, control.cid, native);
        std::expected<void, hidpp::Error> outcome;
        if (!written) outcome = std::unexpected(std::move(written.error()));
        note(outcome, kControlLabel);
      }
    }

    if (job.thumbwheel_index && !silent) {
      const hidpp::feature::FeatureHandle feature{routed.channel, index, *job.thumbwheel_index};
      auto outcome = co_await thumbwheel::set_native(feature);
      note(outcome, kThumbWheelLabel);
    }
    co_return all_ok;
  };
  if (co_await run_restore(job, cache, writes)) co_return std::nullopt;
  // The job keeps its full list, so the next run writes every control again, including those that
  // succeeded this time.
  co_return job;
}

}  // namespace quillfen::device::session::capture_restore
