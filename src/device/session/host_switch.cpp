/*
 * Makes a keyboard's host keys report to this session, waits for one to be pressed, and puts the
 * keys back at the end. `run_session` resolves the channel, opens the keyboard and changes each
 * host key after recording its old reporting; a request that fails during this goes through
 * `undo_after_failure`. A listener on the reader thread turns reports into host numbers and queues
 * them, sharing the recorded keys with the arming loop through `ArmedKeys`. The wait loop watches
 * that queue along with channel changes, the stop signal, the I/O gate and wake broadcasts.
 */
#include "device/session/host_switch.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "device/session/capture_restore.hpp"
#include "device/session/host_switch/step.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/feature/wireless_device_status.hpp"
#include "log/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/select.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::session::host_switch {

namespace {

using core::hid::route::DeviceRoute;
using inventory::channel_cache::ChannelCache;
using inventory::channel_cache::RoutedChannel;

namespace rc = hidpp::feature::reprog_controls;
using detail::timed_step;

// The host of the first host control among the ids a notification names.
std::optional<std::uint8_t> pressed_host(const std::vector<HostControl>& controls,
                                         const std::vector<std::uint16_t>& ids) {
  // The order of `controls` decides, not that of the ids: with 0x00D1 (host 0) recorded before
  // 0x00D2 (host 1), the ids {0x00D2, 0x00D1, 0, 0} give host 0. Id 0 marks an unused slot and
  // must not match.
  for (const auto& c : controls)
    for (const auto id : ids)
      if (id != 0 && id == c.cid) return c.host;
  return std::nullopt;
}

// The host keys as arming records them, each before its write: the
// listener is registered before the first write, so a key pressed while
// the others are still being changed reaches the session.
struct ArmedKeys {
  std::mutex lock;
  // A copy kept apart from the session's own list, which is moved into the restore job while the
  // listener may still be reading this one.
  std::vector<HostControl> controls;

  void add(const HostControl& control) {
    std::lock_guard held(lock);
    controls.push_back(control);
  }
  std::optional<std::uint8_t> pressed(const std::vector<std::uint16_t>& ids) {
    std::lock_guard held(lock);
    return pressed_host(controls, ids);
  }
};

// On the reader thread: pushes the host of a pressed host key, nothing more.
hidpp::channel::NotificationListener host_key_listener(std::shared_ptr<ArmedKeys> keys, std::uint8_t device_index,
                                                       std::uint8_t feature_index,
                                                       rt::UnboundedSender<std::uint8_t> presses) {
  struct State {
    std::shared_ptr<ArmedKeys> keys;
    std::uint8_t device_index;
    std::uint8_t feature_index;
    rt::UnboundedSender<std::uint8_t> presses;
  };
  auto state = std::make_shared<State>(State{std::move(keys), device_index, feature_index, std::move(presses)});
  return hidpp::channel::make_listener([state](const hidpp::HidppMessage& report, bool answered) {
    // Replies to the session's own requests are not key events.
    if (answered) return;
    namespace hrc = hidpp::feature::reprog_controls;
    const auto event = hrc::decode_event(report, state->device_index, state->feature_index);
    if (!event) return;
    std::vector<std::uint16_t> ids;
    // Keys armed in the two modes report differently: diverted ones as a list of held ids, the
    // others as analytics entries. Both are reduced to ids; the value in an analytics entry is not
    // looked at.
    if (const auto* held = std::get_if<hrc::DivertedButtons>(&event->value)) {
      ids.assign(held->cids.begin(), held->cids.end());
    } else if (const auto* analytics = std::get_if<hrc::Analytics>(&event->value)) {
      for (const auto& [cid, value] : analytics->entries) ids.push_back(cid);
    } else {
      return;
    }
    // An id that is not a recorded host key is ignored, and so is a list of zeros, as when the
    // last diverted key is released.
    if (const auto host = state->keys->pressed(ids)) state->presses.send(*host);
  });
}

// Undoes what was changed so far, forced, unless I/O is suspended.
asio::awaitable<std::expected<HostSwitchOutcome, HostSwitchFailure>> undo_after_failure(
    HostSwitchError error, RoutedChannel routed, std::uint8_t feature_index, std::vector<HostControl> controls,
    const ChannelCache& cache, const hid::device_io::DeviceIoGate& gate, HostSwitchTimings timings) {
  // Empty when no key had been recorded yet; the failure then carries the error alone.
  auto pending = channel_ref_with_payload(routed, feature_index, std::move(controls));
  if (pending) {
    pending->force = true;
    // While I/O is suspended nothing is sent and the whole job goes back to the caller. Otherwise
    // the caller gets only what `restore_controls` still owes.
    if (!gate.is_suspended()) {
      auto owed = co_await restore_controls(std::move(*pending), cache, timings);
      pending = std::move(owed);
    }
  }
  co_return std::unexpected(HostSwitchFailure{std::move(error), std::move(pending)});
}

// Why the wait ended. It decides whether the outcome counts as a press and whether the restore is
// forced.
enum class End : std::uint8_t { Served, Lost, Pressed };

namespace wds = hidpp::feature::wireless_device_status;
using WirelessStatus = hidpp::channel::observation::Subscription<wds::WirelessDeviceStatusBroadcast>;

// What arming writes to one host control.
rc::ControlReporting reporting_change(ReportingMode mode) {
  // A diverted key reports here instead of acting, and raw motion is switched off explicitly.
  // Analytics mode sets neither field.
  rc::ControlReporting change;
  if (mode == ReportingMode::Divert) {
    change.divert = true;
    change.raw_xy = false;
  } else {
    change.analytics = true;
  }
  return change;
}

const char* change_step(ReportingMode mode) {
  return mode == ReportingMode::Divert ? "diverting host control" : "enabling host control analytics";
}

// A keyboard that announces itself again may have dropped what we changed:
// each host key is made to report to us again, at once, so that the next
// press moves the linked devices too. A keyboard that leaves one write
// unanswered is not asked for the rest.
asio::awaitable<void> rearm_after_wake(const hidpp::feature::FeatureHandle& feature,
                                       const std::vector<HostControl>& controls,
                                       const wds::WirelessDeviceStatusBroadcast& broadcast,
                                       const hid::device_io::DeviceIoGate& gate, HostSwitchTimings timings) {
  QF_INFO(kTarget, "keyboard reconnected — re-arming host switch keys", {{"broadcast", wds::debug(broadcast)}});
  // Returning here does not end the session; the keys are just not written again for this
  // broadcast.
  if (gate.is_suspended()) co_return;
  for (const auto& c : controls) {
    // Two layers: the outer value is empty when the step limit passed, the inner one holds the
    // result of the request.
    auto written = co_await rt::with_timeout(timings.step, rc::set_reporting(feature, c.cid, reporting_change(c.mode)));
    if (written && *written) continue;
    // Only silence stops the loop. A keyboard that answers with an error is still asked for its
    // next key, while a silent one costs a single step limit rather than one per key.
    const bool silent = !written || capture_restore::unanswered(written->error());
    QF_WARN(kTarget, "host switch key re-arm after wake failed",
            {{"cid", core::text::hex4(c.cid)},
             {"error", written ? written->error().debug() : std::string("no reply within the step limit")}});
    if (silent) co_return;
  }
}

// The wake signal, when the keyboard has WirelessDeviceStatus; a failed
// lookup only leaves the session without it.
struct WakeSignal {
  std::optional<wds::WirelessStatusObservation> observation;
  std::optional<WirelessStatus> broadcasts;
};

asio::awaitable<WakeSignal> subscribe_wake(const hidpp::device::Device& device,
                                           const std::shared_ptr<hidpp::channel::HidppChannel>& channel,
                                           std::uint8_t index, HostSwitchTimings timings) {
  WakeSignal wake;
  auto lookup = co_await rt::with_timeout(
      timings.step,
      hidpp::feature::root::get_feature(device.root()->handle, hidpp::feature::FeatureId::WirelessDeviceStatus));
  // The three tests cover a timeout, a failed request and a keyboard without the feature. Each
  // gives an empty signal, which the wait loop handles by disabling its wake arm.
  if (!lookup || !*lookup || !**lookup) co_return wake;
  wake.observation.emplace(wds::observe_wireless_device_status(channel, index, (***lookup).index));
  wake.broadcasts.emplace(wake.observation->subscribe());
  co_return wake;
}

}  // namespace

// The control id is tried first, then the task id. The subtraction wraps in 16 bits, so one
// comparison checks both ends of the range: 0x00D2 gives 1, while 0x00D0 wraps to 0xFFFF and is
// refused. With another control id, task id 0x00B0 gives host 2.
std::optional<std::uint8_t> host_of(std::uint16_t cid, std::uint16_t task_id) noexcept {
  const auto by_cid = static_cast<std::uint16_t>(cid - 0x00D1);
  if (by_cid < 3) return static_cast<std::uint8_t>(by_cid);
  const auto by_task = static_cast<std::uint16_t>(task_id - 0x00AE);
  if (by_task < 3) return static_cast<std::uint8_t>(by_task);
  return std::nullopt;
}

std::optional<HostControlRestore> channel_ref_with_payload(const RoutedChannel& routed, std::uint8_t feature_index,
                                                           std::vector<HostControl> controls) {
  // No changed key means no job, so callers must test the result unless they know the list is not
  // empty. `force` is left for them to set.
  if (controls.empty()) return std::nullopt;
  return HostControlRestore{{routed.route, routed.channel, false, false}, std::move(controls), feature_index};
}

// The arms of the session's wait for a host key, in their order in its select.
namespace arm {
// These values both place the arms in the select and index its result, so the order here is also
// their priority.
enum : std::size_t { kChannel, kStop, kPress, kGate, kWake };
}  // namespace arm

asio::awaitable<std::expected<HostSwitchOutcome, HostSwitchFailure>> run_session(DeviceRoute route,
                                                                                 ChannelCache cache,
                                                                                 hid::device_io::DeviceIoGate gate,
                                                                                 StopSignal stop,
                                                                                 HostSwitchTimings timings,
                                                                                 WakeRearm wake_rearm) {
  using Result = std::expected<HostSwitchOutcome, HostSwitchFailure>;
  // For failures where no key has been changed, so there is nothing to restore.
  const auto fail = [](HostSwitchError e) { return Result(std::unexpected(HostSwitchFailure{std::move(e), {}})); };

  // Checked before anything is opened, as each later step needs I/O.
  if (gate.is_suspended())
    co_return fail(HostSwitchError::Hid{hid::transport::Error::message(std::string(hid::transport::kIoSuspendedText))});
  // Before the resolve: a change while arming must not go unseen.
  auto changes = cache.subscribe_changes();
  auto resolved = cache.resolve(route);
  if (!resolved) co_return fail(HostSwitchError::KeyboardNotFound{});
  const RoutedChannel routed = std::move(*resolved);
  const auto index = core::hid::route::device_index(route);

  auto device = co_await timed_step("opening keyboard device", timings,
                                    hidpp::device::Device::open(routed.channel, index));
  if (!device) co_return fail(std::move(device.error()));
  auto lookup = co_await timed_step("locating host controls", timings,
                                    hidpp::feature::root::get_feature(device->root()->handle,
                                                                      hidpp::feature::FeatureId::ReprogControls5));
  if (!lookup) co_return fail(std::move(lookup.error()));
  // The request worked but the keyboard lacks the feature, which is a different error from a
  // failed lookup.
  if (!*lookup) co_return fail(HostSwitchError::UnsupportedKeyboard{});
  const auto feature_index = (*lookup)->index;
  // The feature handle of every request below; its own queue is never read.
  const auto observation = hidpp::feature::reprog_controls::observe_reprog_controls(routed.channel, index, feature_index);
  const hidpp::feature::FeatureHandle feature{routed.channel, index, feature_index};

  // Before the keys change, so that a reconnection while arming is seen.
  auto wake = co_await subscribe_wake(*device, routed.channel, index, timings);

  std::vector<HostControl> controls;
  const auto armed = std::make_shared<ArmedKeys>();
  // The only sender moves into the listener, so the queue closes when the listener is destroyed;
  // the press arm below sees that as an empty value.
  auto [press_tx, presses] = rt::unbounded_mpsc<std::uint8_t>();
  auto registration =
      routed.channel->add_listener(host_key_listener(armed, index, feature_index, std::move(press_tx)));
  // Moves `controls` out, so it can be used only once, and each use returns from the session
  // straight away.
  const auto undo = [&](HostSwitchError error) {
    return undo_after_failure(std::move(error), routed, feature_index, std::move(controls), cache, gate, timings);
  };

  auto count = co_await timed_step("reading host control count", timings, rc::get_count(feature));
  if (!count) co_return co_await undo(std::move(count.error()));
  for (std::uint8_t i = 0; i < *count; ++i) {
    auto info = co_await timed_step("reading host control information", timings, rc::get_control_info(feature, i));
    if (!info) co_return co_await undo(std::move(info.error()));
    const auto host = host_of(info->cid, info->task_id);
    // Other keys are passed over before any further request is made for them.
    if (!host) continue;
    const auto flags = info->flags_word();
    const bool divertable = (flags & rc::kFlagDivertable) != 0;
    const bool analytics = (flags & rc::kFlagAnalytics) != 0;
    QF_DEBUG(kTarget, "host switch control discovered",
             {{"cid", core::text::hex4(info->cid)},
              {"task_id", core::text::hex4(info->task_id)},
              {"host", *host},
              {"divertable", divertable},
              {"analytics", analytics}});
    if (!divertable && !analytics) continue;
    // Diverting is preferred and analytics is the fallback. A key that supports neither was
    // skipped above and stays unchanged.
    const auto mode = divertable ? ReportingMode::Divert : ReportingMode::Analytics;
    auto saved = co_await timed_step("reading host control reporting", timings, rc::get_reporting(feature, info->cid));
    if (!saved) co_return co_await undo(std::move(saved.error()));
    // Recorded before the write, so a control whose write fails is restored.
    controls.push_back({*saved, info->cid, mode, *host});
    armed->add(controls.back());
    auto written = co_await timed_step(change_step(mode), timings,
                                       rc::set_reporting(feature, info->cid, reporting_change(mode)));
    if (!written) co_return co_await undo(std::move(written.error()));
  }
  // An empty list also means that nothing was written, so a plain failure is enough.
  if (controls.empty()) co_return fail(HostSwitchError::UnsupportedKeyboard{});

  QF_INFO(kTarget, "host switch link active", {{"route", route.to_string()}, {"controls", controls.size()}});
  // Published only once arming has succeeded, and withdrawn when the broadcasts end or the session
  // does.
  set_wake_rearm(wake_rearm, wake.broadcasts.has_value());

  // For ends that say nothing about the channel itself: the cache is asked whether it still serves
  // it.
  const auto served_or_lost = [&] { return cache.still_serves(routed) ? End::Served : End::Lost; };
  const auto lost_channel = [&] {
    QF_INFO(kTarget, "inventory replaced or removed host-switch channel", {{"route", route.to_string()}});
    return End::Lost;
  };
  // Never read: stands in for the broadcasts of a keyboard without them.
  std::optional<WirelessStatus> idle;
  // The select evaluates its arguments even for a disabled arm, so a subscription must exist to
  // refer to. It is created on first use and then kept.
  const auto no_wake = [&idle]() -> WirelessStatus& {
    if (!idle) idle.emplace(rt::unbounded_mpsc<wds::WirelessDeviceStatusBroadcast>().second);
    return *idle;
  };
  std::uint8_t pressed = 0;
  End reason = End::Lost;
  rt::Selector selector;
  for (bool waiting = true; waiting;) {
    // Read again on each turn, because the broadcasts can end during the session.
    const bool has_wake = wake.broadcasts.has_value();
    // When several arms are ready the earlier one wins: a channel change or a stop goes before a
    // queued press, and a press goes before the re-arming after a wake.
    auto turn = co_await selector.biased(
        rt::at<arm::kChannel>(rt::changed(changes)), rt::at<arm::kStop>(rt::recv(stop)),
        rt::at<arm::kPress>(rt::recv(presses)), rt::at<arm::kGate>(gate.changed_arm()),
        rt::at<arm::kWake>(rt::when(has_wake, rt::recv(has_wake ? *wake.broadcasts : no_wake()))));
    // Each turn ends the wait unless its arm sets this back to true.
    waiting = false;
    switch (turn.index()) {
      case arm::kChannel:
        // False means that the cache's change signal has closed, which counts as a lost channel
        // without asking the cache. A change that leaves this channel served concerns other
        // devices, and the wait goes on.
        if (!std::get<arm::kChannel>(turn)) {
          reason = End::Lost;
        } else if (cache.still_serves(routed)) {
          waiting = true;
        } else {
          reason = lost_channel();
        }
        break;
      case arm::kStop: {
        const auto& value = std::get<arm::kStop>(turn);
        // A stop value of false ends as `Served` if the channel is still there, which forces the
        // restore. True or a closed signal ends as `Lost`, without force.
        reason = value && !*value ? served_or_lost() : End::Lost;
        break;
      }
      case arm::kPress: {
        const auto& host = std::get<arm::kPress>(turn);
        // Empty when the listener and its sender are gone.
        if (host) {
          pressed = *host;
          reason = End::Pressed;
        } else {
          reason = served_or_lost();
        }
        break;
      }
      case arm::kGate:
        // A closed gate ends the session. A mere change of its state does not, even to suspended,
        // as long as the channel is still served.
        if (!std::get<arm::kGate>(turn)) {
          reason = served_or_lost();
        } else if (cache.still_serves(routed)) {
          waiting = true;
        } else {
          reason = lost_channel();
        }
        break;
      case arm::kWake: {
        waiting = true;
        const auto& broadcast = std::get<arm::kWake>(turn);
        if (!broadcast) {
          // Clearing the signal disables this arm. A closed subscription would otherwise be ready
          // on every turn and keep the loop spinning.
          wake = {};
          set_wake_rearm(wake_rearm, false);
          break;
        }
        // The loop waits for this, so keys pressed meanwhile stay in the queue and are taken on
        // the next turn.
        co_await rearm_after_wake(feature, controls, *broadcast, gate, timings);
        break;
      }
    }
  }
  wake = {};
  set_wake_rearm(wake_rearm, false);

  { auto gone = std::move(presses); }
  { auto gone = std::move(stop); }
  // Removes the listener before the keys are put back, so reports that arrive during the restore
  // are not taken as presses.
  registration = {};

  // `pressed` is 0 when no key was pressed, and 0 is also a real host, so the flag must be read
  // first.
  HostSwitchOutcome outcome{reason == End::Pressed, pressed, std::nullopt};
  auto pending = channel_ref_with_payload(routed, feature_index, std::move(controls));
  // `pending` cannot be empty, since a session without controls failed before the wait. The
  // restore is forced while the channel is still served; after `Lost`, or a press whose channel
  // has since gone, it is not.
  pending->force = reason == End::Served || (reason == End::Pressed && cache.still_serves(routed));
  // The same rule as after a failure: a suspended gate leaves the job untouched for the caller,
  // otherwise only the unfinished part is handed over.
  if (!gate.is_suspended()) {
    outcome.pending = co_await restore_controls(std::move(*pending), cache, timings);
  } else {
    outcome.pending = std::move(pending);
  }
  co_return outcome;
}

}  // namespace quillfen::device::session::host_switch
