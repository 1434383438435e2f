/*
 * Makes a device's controls and thumb wheel report to a capture session and records what is needed
 * to undo that. `arm` opens the device, registers a `Listening` on the channel, then runs
 * `divert_all`, which fills one `ArmedCapture` step by step; if a step fails, that record becomes
 * a restore job before the error is returned. Reports arriving meanwhile are queued until
 * `go_live` supplies the configuration and replays them. The channel's reader and the session
 * share the configuration, accumulator state and queue under `Listening::lock`.
 */
#include "device/session/gesture/arm.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "device/channel/observe.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/feature/thumbwheel.hpp"
#include "log/log.hpp"

namespace quillfen::device::session {

using capture_restore::CapturedControl;
using capture_restore::PendingRestore;
using core::binding::BindingButton;
using core::hid::route::DeviceRoute;
using gesture::accum::CaptureInput;
using hidpp::feature::reprog_controls::ControlInfo;
using inventory::channel_cache::ChannelCache;
using inventory::channel_cache::RoutedChannel;

namespace capture {

std::optional<PendingRestore> channel_ref_from_capture_device(const gesture::ArmedCapture& armed,
                                                              const DeviceRoute& route) {
  std::optional<std::uint8_t> wheel;
  if (armed.thumbwheel) wheel = armed.thumbwheel->feature.feature_index;
  // Without the feature `captured` is empty as well, because `divert_all` fills it only after
  // setting `reprog`, so this 0 never goes with a control to restore.
  const std::uint8_t reprog = armed.reprog ? armed.reprog->feature_index : 0;
  return PendingRestore::make(armed.captured, reprog, wheel, route, armed.routed.channel);
}

}  // namespace capture

namespace gesture {

void Listening::on_report(const hidpp::HidppMessage& report, bool answered) {
  // One clock read per report: the listener runs on the reader's path.
  const auto now = accum::Clock::now();
  // Replies count as activity too, so this comes before the `answered` test.
  activity->bump(now);
  if (answered) return;
  std::lock_guard guard(lock);
  // Until `go_live` the configuration is still its default, so the accumulator could not tell
  // which controls are diverted; the report waits with its own arrival time.
  if (!live) {
    // Only this device's reports can become its input.
    if (report.device_index() == device_index) held.emplace_back(report, now);
    return;
  }
  // Events are emitted with `lock` held, which keeps them in report order.
  accum::on_report(config, state, report, now, [this](CaptureInput input) { emit(input); });
}

// The whole replay runs under `lock`: a report arriving meanwhile blocks in `on_report` and is
// handled after the held ones. Each held report keeps its arrival time, so gesture timing comes
// out as if the session had been live already.
void Listening::go_live(accum::ListenerConfig c) {
  std::lock_guard guard(lock);
  config = std::move(c);
  for (const auto& [report, at] : held)
    accum::on_report(config, state, report, at, [this](CaptureInput input) { emit(input); });
  held = {};
  live = true;
}

namespace {

namespace rc = hidpp::feature::reprog_controls;
using Form = BindingButton::Form;

constexpr auto kReprogControls5 = hidpp::feature::FeatureId::ReprogControls5;
constexpr auto kThumbwheel = hidpp::feature::FeatureId::Thumbwheel;

// The first entry with this id that has every bit of `flags`.
bool capable(const std::vector<ControlInfo>& table, ControlId cid, std::uint16_t flags) {
  // All the asked bits must be set in one entry; having one of two is not enough. An id the table
  // lacks gives false, so the callers skip that control without an error.
  return std::any_of(table.begin(), table.end(), [&](const ControlInfo& info) {
    return info.cid == cid && (info.flags_word() & flags) == flags;
  });
}

bool listed(const std::vector<ControlId>& ids, ControlId cid) {
  return std::find(ids.begin(), ids.end(), cid) != ids.end();
}
bool listed(const std::vector<ControlButton>& entries, ControlId cid) {
  return std::any_of(entries.begin(), entries.end(), [&](const ControlButton& e) { return e.cid == cid; });
}

}  // namespace

// Sends one request per control, one after another. The first failure discards the entries read so
// far.
asio::awaitable<std::expected<std::vector<ControlInfo>, hidpp::Error>> read_control_table(
    const hidpp::feature::FeatureHandle& feature) {
  auto count = co_await rc::get_count(feature);
  if (!count) co_return std::unexpected(std::move(count.error()));
  std::vector<ControlInfo> table;
  table.reserve(*count);
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto info = co_await rc::get_control_info(feature, i);
    if (!info) co_return std::unexpected(std::move(info.error()));
    table.push_back(*info);
  }
  co_return table;
}

asio::awaitable<std::expected<void, CaptureError>> divert_control(const hidpp::feature::FeatureHandle& feature,
                                                                  ControlId cid, bool raw_xy,
                                                                  std::vector<CapturedControl>& captured) {
  auto before = co_await rc::get_reporting(feature, cid);
  if (!before) co_return std::unexpected(SessionError::from_hidpp(before.error()));
  if (before->divert == true)
    QF_DEBUG(kArmTarget, "control was already diverted before arming", {{"cid", core::text::hex4(cid)}});
  // Recorded before the write, so a control whose write fails is restored too.
  captured.push_back({cid, *before});
  rc::ControlReporting divert;
  divert.divert = true;
  divert.raw_xy = raw_xy;
  // The remap just read goes back in the same write, so diverting does not drop a remapping the
  // control already had.
  divert.remap = before->remap;
  auto written = co_await rc::set_reporting(feature, cid, divert);
  if (!written) co_return std::unexpected(SessionError::from_hidpp(written.error()));
  co_return std::expected<void, CaptureError>{};
}

namespace {

// Fills `armed` as it goes, so after an error it still names each control and wheel whose
// reporting may have changed. A control or feature the device lacks is skipped; a failed request
// ends the arming.
asio::awaitable<std::expected<void, CaptureError>> divert_all(ArmedCapture& armed, const GestureCaptureRequest& request) {
  const auto root = armed.device.root()->handle;
  auto lookup = co_await hidpp::feature::root::get_feature(root, kReprogControls5);
  if (!lookup) co_return std::unexpected(SessionError::from_hidpp(lookup.error()));
  // A failed lookup was an error above; an empty one means the device has no such feature, and
  // arming goes on to the thumb wheel.
  if (*lookup) {
    const hidpp::feature::FeatureHandle feature{armed.routed.channel, armed.device.device_index(), (*lookup)->index};
    armed.reprog = feature;
    armed.notifications =
        channel::observe_controls_shared(armed.routed.channel, armed.device.device_index(), feature.feature_index);
    auto table = co_await read_control_table(feature);
    if (!table) co_return std::unexpected(SessionError::from_hidpp(table.error()));

    // Each divert appends to `armed.captured`, whichever group the control belongs to, so that
    // list holds the overall order of the writes.
    const auto divert = [&](ControlId cid, bool raw_xy) { return divert_control(feature, cid, raw_xy, armed.captured); };
    for (const auto cid : request.gesture_sources) {
      if (!capable(*table, cid, rc::kFlagRawXy)) continue;
      auto done = co_await divert(cid, true);
      if (!done) co_return done;
      armed.gesture_sources.push_back(cid);
    }
    for (const auto& entry : request.gesture_buttons) {
      if (!capable(*table, entry.cid, rc::kFlagDivertable | rc::kFlagRawXy)) continue;
      auto done = co_await divert(entry.cid, true);
      if (!done) co_return done;
      armed.gesture_buttons.push_back(entry);
    }
    // A DPI control requested as a `DpiToggle` gesture button is left out here: a second write
    // with raw XY off would cancel the motion reports its gesture needs.
    for (const auto cid : kDpiControls) {
      const bool as_gesture_button =
          std::any_of(request.gesture_buttons.begin(), request.gesture_buttons.end(),
                      [&](const ControlButton& e) { return e.cid == cid && e.button.form() == Form::DpiToggle; });
      if (!request.dpi_buttons || as_gesture_button || !capable(*table, cid, rc::kFlagDivertable)) continue;
      auto done = co_await divert(cid, false);
      if (!done) co_return done;
      armed.dpi_buttons.push_back(cid);
    }
    for (const auto& entry : request.buttons) {
      // Compares with what was armed, not with what was requested. A control wanted for gestures
      // but unable to send raw XY was skipped above, and can still be diverted here as a plain
      // button.
      if (listed(armed.gesture_sources, entry.cid) || listed(armed.gesture_buttons, entry.cid)) continue;
      if (!capable(*table, entry.cid, rc::kFlagDivertable)) continue;
      auto done = co_await divert(entry.cid, false);
      if (!done) co_return done;
      armed.buttons.push_back(entry);
    }
  }

  if (!request.thumbwheel) co_return std::expected<void, CaptureError>{};
  auto wheel_lookup = co_await hidpp::feature::root::get_feature(root, kThumbwheel);
  if (!wheel_lookup) co_return std::unexpected(SessionError::from_hidpp(wheel_lookup.error()));
  if (!*wheel_lookup) co_return std::expected<void, CaptureError>{};
  ThumbwheelInfo wheel{.feature = {armed.routed.channel, armed.device.device_index(), (*wheel_lookup)->index}};
  auto info = co_await hidpp::feature::thumbwheel::get_info(wheel.feature);
  // A failed getInfo does not stop the arming: the wheel is still diverted, with resolutions of 0
  // and single tap `Unavailable`.
  if (info) {
    wheel.native_resolution = info->native_resolution;
    wheel.diverted_resolution = info->diverted_resolution;
    wheel.default_direction = info->default_direction;
    wheel.single_tap = info->single_tap ? ThumbwheelInfo::SingleTap::Yes : ThumbwheelInfo::SingleTap::No;
    if (!info->single_tap) QF_DEBUG(kArmTarget, "thumb wheel reports no single tap — click not capturable", {});
  } else {
    QF_WARN(kArmTarget, "thumb wheel getInfo failed", {{"error", std::string(info.error().to_string())}});
  }
  // A default direction of false gives 1 and true gives 0; without getInfo the direction is
  // unknown and the result is 0.
  wheel.invert = info && !info->default_direction ? 1 : 0;
  // Recorded first: from here on a failure restores the wheel too.
  armed.thumbwheel = wheel;
  auto set = co_await thumbwheel::set_reporting(wheel.feature, wheel.invert);
  if (!set) co_return std::unexpected(SessionError::from_hidpp(set.error()));
  co_return std::expected<void, CaptureError>{};
}

}  // namespace

// Nothing has been written when the open fails, so that failure carries no restore result. Later
// failures come back through `restore_after_session`.
asio::awaitable<std::expected<ArmedCapture, ArmFailure>> arm(const RoutedChannel& routed,
                                                             const GestureCaptureRequest& request,
                                                             const ChannelCache& cache, CaptureSender& inputs) {
  auto opened = co_await capture::open_device(routed);
  if (!opened) co_return std::unexpected(ArmFailure{std::move(opened.error()), std::nullopt});
  // Positional, so the values must follow the field order of `ArmedCapture`; `listening` and
  // `registration` are filled in below.
  ArmedCapture armed{{}, {}, {}, {}, {}, std::nullopt, nullptr, std::nullopt, routed, std::move(*opened), nullptr,
                     std::nullopt};
  // Listening before the first divert; the channel's map may outlive the
  // session by a report or two, so it holds the state only weakly.
  armed.listening = std::make_shared<Listening>(inputs, armed.device.device_index());
  std::weak_ptr<Listening> weak = armed.listening;
  armed.registration.emplace(
      routed.channel->add_listener(hidpp::channel::make_listener([weak](const hidpp::HidppMessage& report, bool answered) {
        // The locked pointer keeps the state alive for the length of the call; once the session is
        // gone the report is dropped.
        if (const auto l = weak.lock()) l->on_report(report, answered);
      })));
  auto diverted = co_await divert_all(armed, request);
  if (!diverted) {
    // `armed` lives until the restore has finished, so the listener is still registered while the
    // controls are put back.
    auto job = capture::channel_ref_from_capture_device(armed, routed.route);
    co_return std::unexpected(
        co_await restore::restore_after_session(std::move(job), std::move(diverted.error()), cache));
  }
  // Not a failure: the caller still gets a capture, just one without input.
  if (armed.nothing_armed())
    QF_DEBUG(kArmTarget, "no capturable controls — idle session", {{"slot", armed.device.device_index()}});
  // Sent only when getInfo succeeded. With single tap `Unavailable`, `default_direction` is merely
  // its initial false and says nothing about the wheel.
  if (armed.thumbwheel && armed.thumbwheel->single_tap != ThumbwheelInfo::SingleTap::Unavailable)
    inputs.send(CaptureInput::make(gesture::accum::CaptureTag::ThumbwheelDirection,
                                   armed.thumbwheel->default_direction ? 1 : 0, 0, 0));
  // Moving `armed` leaves the `Listening` object where it is, so the listener's weak pointer still
  // finds it.
  co_return std::move(armed);
}

}  // namespace gesture
}  // namespace quillfen::device::session
