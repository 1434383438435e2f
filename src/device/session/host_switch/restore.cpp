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
hidpp::feature::reprog_controls::ControlReporting native(const HostControl& control) {
  hidpp::feature::reprog_controls::ControlReporting back;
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
  auto written = co_await rt::with_timeout(
      timings.step, hidpp::feature::reprog_controls::set_reporting(feature, control.cid, native(control)));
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

asio::awaitable<std::optional<HostControlRestore>> restore_controls(HostControlRestore request,
                                                                    const ChannelCache& cache,
                                                                    HostSwitchTimings timings) {
  const auto writes = [&request, timings](const inventory::channel_cache::RoutedChannel& routed,
                                          std::uint8_t index) -> asio::awaitable<bool> {
    const auto observation =
        hidpp::feature::reprog_controls::observe_reprog_controls(routed.channel, index, request.feature_index);
    const hidpp::feature::FeatureHandle feature{routed.channel, index, request.feature_index};
    bool all_ok = true;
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
    co_return all_ok;
  };
  if (co_await capture_restore::run_restore(request, cache, writes)) co_return std::nullopt;
  co_return request;
}

}  // namespace quillfen::device::session::host_switch
