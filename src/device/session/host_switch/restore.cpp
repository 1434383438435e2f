#include "device/session/capture_restore.hpp"
#include "device/session/host_switch.hpp"
#include "device/session/host_switch/step.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::session::host_switch {

using inventory::channel_cache::ChannelCache;

namespace {

constexpr std::string_view kRestoreStep = "restoring host control reporting";

// One write back, and whether the keyboard left it unanswered (no reply, or
// none within the limit): the rest of the run would only wait the same way.
struct WriteBack {
  std::expected<void, HostSwitchError> outcome;
  bool unanswered = false;
};

// Native whatever was saved: a key an earlier agent left diverted (a crash,
// a kill, the exit deadline) would otherwise stay dead after we stop.
reprog_controls::ControlReporting native(const HostControl& control) {
  reprog_controls::ControlReporting back;
  if (control.mode == ReportingMode::Divert) {
    back.divert = false;
    back.raw_xy = false;
  } else {
    back.analytics = false;
  }
  return back;
}

asio::awaitable<WriteBack> write_back(const hidpp::feature::FeatureHandle& feature, const HostControl& control,
                                      HostSwitchTimings timings) {
  auto written =
      co_await rt::with_timeout(timings.step, reprog_controls::write_reporting(feature, control.cid, native(control)));
  if (!written) co_return WriteBack{std::unexpected(HostSwitchError(HostSwitchError::TimedOut{std::string(kRestoreStep)})), true};
  if (!*written) {
    const bool silent = capture_restore::unanswered(written->error());
    co_return WriteBack{
        std::unexpected(HostSwitchError(HostSwitchError::Hidpp{std::string(kRestoreStep) + ": " + written->error().debug()})),
        silent};
  }
  co_return WriteBack{};
}

}  // namespace

asio::awaitable<std::expected<void, HostSwitchError>> restore_control(const hidpp::feature::FeatureHandle& feature,
                                                                      const HostControl& control,
                                                                      HostSwitchTimings timings) {
  auto done = co_await write_back(feature, control, timings);
  co_return std::move(done.outcome);
}

void restore_on_own_channel_when_back(HostControlRestore& request, const ChannelCache& cache) {
  if (request.forced) return;
  const auto own = request.channel.lock();
  if (!own) return;
  const auto routed = cache.resolve(request.route);
  if (!routed || !inventory::channel_cache::same_channel(own, routed->channel)) return;
  request.forced = true;
  QF_DEBUG(kTarget, "keyboard is served by its session's channel again — restoring there",
           {{"route", request.route.to_string()}});
}

asio::awaitable<std::optional<HostControlRestore>> restore_controls(HostControlRestore request,
                                                                    const ChannelCache& cache,
                                                                    HostSwitchTimings timings) {
  const auto routed = cache.resolve(request.route);
  if (!routed) co_return request;
  if (!request.forced) {
    const auto own = request.channel.lock();
    if (own && inventory::channel_cache::same_channel(own, routed->channel)) co_return request;
  }
  const auto index = capture_restore::device_index(request.route);
  bool all_ok = true;
  {
    const auto observation =
        hidpp::feature::reprog_controls::observe_reprog_controls(routed->channel, index, request.feature_index);
    const hidpp::feature::FeatureHandle feature{routed->channel, index, request.feature_index};
    for (const auto& control : request.controls) {
      auto done = co_await write_back(feature, control, timings);
      if (done.outcome) continue;
      all_ok = false;
      // One WARN per owed restore; its later runs fail quietly.
      QF_LOG(request.warned ? log::Level::Debug : log::Level::Warn, kTarget, "could not restore host switch control",
             {{"error", done.outcome.error().debug()}, {"cid", control.cid}});
      request.warned = true;
      if (done.unanswered) break;
    }
  }
  if (all_ok && cache.still_serves(*routed)) co_return std::nullopt;
  co_return request;
}

}  // namespace quillfen::device::session::host_switch
