#include "device/session/capture_restore.hpp"
#include "device/session/host_switch.hpp"
#include "device/session/host_switch/step.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "log/log.hpp"

namespace quillfen::device::session::host_switch {

using inventory::channel_cache::ChannelCache;

asio::awaitable<std::expected<void, HostSwitchError>> restore_control(const hidpp::feature::FeatureHandle& feature,
                                                                      const HostControl& control,
                                                                      HostSwitchTimings timings) {
  reprog_controls::ControlReporting back;
  if (control.mode == ReportingMode::Divert) {
    back.divert = control.saved.divert;
    back.raw_xy = control.saved.raw_xy;
  } else {
    back.analytics = control.saved.analytics;
  }
  auto written = co_await detail::timed_step("restoring host control reporting", timings,
                                             reprog_controls::write_reporting(feature, control.cid, back));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::expected<void, HostSwitchError>{};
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
      auto done = co_await restore_control(feature, control, timings);
      if (!done) {
        all_ok = false;
        QF_DEBUG(kTarget, "could not restore host switch control",
                 {{"error", done.error().debug()}, {"cid", control.cid}});
      }
    }
  }
  if (all_ok && cache.still_serves(*routed)) co_return std::nullopt;
  co_return request;
}

}  // namespace quillfen::device::session::host_switch
