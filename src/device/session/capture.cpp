/*
 * Keeps one already armed device diverted until its session ends, then restores it. A single
 * coroutine waits on eight prioritised event sources and makes its own writes between them, so a
 * re-arm, a take-back and a liveness ping never overlap. Writes by other programs reach it through
 * a queue filled by a listener, and a per-control record remembers what the device last confirmed.
 * A caller resolves the route, opens the device and arms it before handing everything to the run
 * function, whose result is the restore still owed.
 */
#include "device/session/capture.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"
#include "device/session/capture_keep.hpp"
#include "device/thumbwheel.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/root.hpp"
#include "hidpp/feature/wireless_device_status.hpp"
#include "log/log.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"

namespace quillfen::device::session {

using capture_restore::PendingRestore;
using core::hid::route::DeviceRoute;
using inventory::channel_cache::ChannelCache;
using inventory::channel_cache::RoutedChannel;

std::string CaptureError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Hid>) {
          return "HID transport error";
        } else if constexpr (std::is_same_v<V, DeviceNotFound>) {
          return "no connected device matched the capture route";
        } else {
          // The variants left here are DeviceError's own types, so the value converts back and its
          // text is reused.
          return DeviceError(v).to_string();
        }
      },
      value());
}

CaptureError SessionError::from_hidpp(const hidpp::Error& error) {
  return CaptureError::Hidpp{std::string(error.to_string())};
}

namespace capture {

namespace {

using Clock = std::chrono::steady_clock;
namespace wds = hidpp::feature::wireless_device_status;

// The channel watch: ready once the cache no longer hands out this channel
// for the route; checked at arming and after every cache change. A closed
// change watch leaves only the first check.
struct ChannelWatch {
  using result_type = std::monostate;
  const ChannelCache* cache;
  const RoutedChannel* routed;
  rt::WatchReceiver<std::uint64_t>* changes;
  bool enabled() const { return true; }
  std::optional<std::monostate> poll() {
    // Marked seen before the cache is asked: a change landing during the check stays unseen and
    // wakes the select again. In the other order it could be lost.
    if (changes->has_changed()) changes->mark_seen();
    if (!cache->still_serves(*routed)) return std::monostate{};
    return std::nullopt;
  }
  void listen(rt::Listen& l) {
    if (!changes->is_closed()) changes->listen(l);
  }
};

// Traffic since the last refresh. Only looked at when the loop wakes for
// something else (the liveness deadline among them): a report wakes nobody.
struct ActivityMoved {
  using result_type = std::monostate;
  ChannelActivity* activity;
  std::uint64_t last_seen;
  bool enabled() const { return activity != nullptr; }
  std::optional<std::monostate> poll() {
    // Compared by inequality with the count at the last refresh, so one report or a hundred give
    // the same single wake-up result.
    if (activity->value() != last_seen) return std::monostate{};
    return std::nullopt;
  }
  void listen(rt::Listen&) {}
};

// A change the instance has waiting; never ready for an instance without
// changes, or once their source has closed.
struct ChangeArm {
  using result_type = bool;
  SessionChanges* changes;
  bool enabled() const { return changes != nullptr && changes->open(); }
  std::optional<bool> poll() { return changes->poll(); }
  void listen(rt::Listen& l) { changes->listen(l); }
};

// The arms of the session loop's select, in the order they are polled.
namespace arm {
// The values serve both as arm positions in the select and as case labels on its result, so the
// two must stay in step. The gate comes first: when a suspension and another event are ready
// together, the suspension is handled before anything is written.
enum : std::size_t { kGate, kChannel, kStop, kWireless, kActivity, kLiveness, kChange, kForeign };
}  // namespace arm

// The deadline stays empty without an activity counter, which leaves the liveness arm idle. The
// misses count pings in a row that went unanswered with no report seen meanwhile.
struct Liveness {
  std::optional<Clock::time_point> deadline;
  std::uint64_t last_seen = 0;
  std::uint8_t misses = 0;
};

using rt::sleep_for;

enum class Ping { Answered, Miss, Fatal };

// Sorts a ping's outcome by whether the device could be reached, not by whether the call
// succeeded. Silence is a miss, which may be repeated once; any other channel error means the
// channel itself failed.
Ping classify(const std::expected<std::uint8_t, hidpp::Error>& outcome) {
  if (outcome) return Ping::Answered;
  const auto* channel = outcome.error().channel_error();
  if (!channel) return Ping::Answered;  // a feature error or an odd reply is still an answer
  if (channel->kind() == hidpp::channel::Error::Kind::NoResponse ||
      channel->kind() == hidpp::channel::Error::Kind::Timeout)
    return Ping::Miss;
  return Ping::Fatal;
}

class Session {
 public:
  Session(SessionSetup setup, SessionLinks links) : s_(std::move(setup)), l_(std::move(links)) {}

  // The listener is in place before the start hook runs, and the wireless subscription is tried
  // before the announcement because both it and the wake hook are told whether it succeeded. The
  // liveness clock starts last, so the set-up time does not count against the device.
  asio::awaitable<std::optional<PendingRestore>> run() {
    start_active();
    // A registration made during arming is taken over rather than replaced, so no gap opens in
    // which a report would find no listener. Either way the member holds it until the end of the
    // session.
    if (s_.registration) {
      registration_ = std::move(*s_.registration);
      s_.registration.reset();
    } else {
      registration_ = s_.routed.channel->add_listener(s_.listener);
    }
    if (s_.start_listener) s_.start_listener();
    watch_foreign_writes();
    co_await subscribe_wireless();
    set_wake_rearm(l_.wake_rearm, wireless_.has_value());
    if (s_.announce) s_.announce(wireless_.has_value());
    report_controls();
    if (s_.activity) refresh(true);
    const bool lost = co_await loop();
    co_return co_await end(lost);
  }

 private:
  std::uint8_t index() const { return s_.device.device_index(); }

  void start_active() {
    if (!l_.active) return;
    // Exclusive, because the watcher shares this record and may read it at the same time.
    std::unique_lock lock(l_.active->lock);
    l_.active->current = s_.routed;
  }

  // Another reader's reporting writes to this device's controls.
  void watch_foreign_writes() {
    // With nothing diverted through the reprogrammable controls there is nothing to defend; the
    // queue stays empty and its arm disabled.
    if (!s_.rearm.reprog || s_.rearm.controls.empty()) return;
    auto [tx, rx] = rt::unbounded_mpsc<capture_keep::ForeignWrite>();
    foreign_.emplace(std::move(rx));
    // The listener gets only the sending side. The answer to a foreign write is itself a device
    // write, so it is left to the loop, which takes the queue when nothing more urgent is ready.
    foreign_registration_ = s_.routed.channel->add_listener(capture_keep::foreign_writes(
        std::move(tx), index(), s_.rearm.reprog->feature_index, s_.routed.channel->own_software_id()));
  }

  asio::awaitable<void> subscribe_wireless() {
    auto lookup = co_await hidpp::feature::root::get_feature(s_.device.root()->handle, hidpp::feature::FeatureId::WirelessDeviceStatus);
    if (!lookup || !*lookup) co_return;  // no wake re-arm; nothing to report
    // The observation is stored next to its subscription and the two are dropped together, so the
    // source lasts as long as the loop listens to it.
    observation_.emplace(wds::observe_wireless_device_status(s_.routed.channel, index(), (*lookup)->index));
    wireless_.emplace(observation_->subscribe());
  }

  enum class From { Now, LastReport };

  // Only when the counter moved, unless forced (the start). Traffic is seen
  // only when the loop wakes for something else, so its deadline runs from
  // the last report; after a suspension it runs from now.
  void refresh(bool force = false, From from = From::Now) {
    if (!s_.activity) return;
    const auto now = s_.activity->value();
    // With no new report the old deadline and miss count stand. After a quiet suspension the
    // deadline may therefore be past already, and the ping goes out at once.
    if (!force && now == live_.last_seen) return;
    live_.last_seen = now;
    // With the default 20 s, a last report at 12 s seen at 20 s gives a deadline of 32 s, not 40
    // s. The minimum keeps a report stamped after the clock was read from pushing the start into
    // the future.
    const auto start = from == From::Now ? Clock::now() : std::min(Clock::now(), s_.activity->last());
    live_.deadline = start + l_.timings.liveness;
    live_.misses = 0;
  }

  // Asked afresh at each ending, since the cache may have replaced the channel while the loop was
  // awaiting something else.
  bool channel_lost() const { return !l_.cache.still_serves(s_.routed); }

  // True when the session ends with its channel lost or its device away:
  // the restore is then not forced.
  asio::awaitable<bool> loop() {
    auto changes = l_.cache.subscribe_changes();
    rt::Selector selector;
    for (;;) {
      // Checked at the top of each turn, so a suspension that began during the previous event's
      // work is waited out before another event is taken.
      if (l_.gate.is_suspended()) {
        const bool resumed = co_await l_.gate.wait_until_resumed();
        if (!resumed) co_return channel_lost();
        refresh();
        continue;
      }
      const bool has_wireless = wireless_.has_value();
      const bool has_foreign = foreign_.has_value();
      auto turn = co_await selector.biased(
          rt::at<arm::kGate>(l_.gate.changed_arm()),
          rt::at<arm::kChannel>(ChannelWatch{&l_.cache, &s_.routed, &changes}),
          rt::at<arm::kStop>(rt::recv(l_.stop)),
          rt::at<arm::kWireless>(rt::when(has_wireless, rt::recv(has_wireless ? *wireless_ : dummy_wireless()))),
          rt::at<arm::kActivity>(ActivityMoved{s_.activity.get(), live_.last_seen}),
          rt::at<arm::kLiveness>(rt::deadline(s_.activity ? live_.deadline : std::nullopt)),
          rt::at<arm::kChange>(ChangeArm{s_.changes.get()}),
          rt::at<arm::kForeign>(rt::when(has_foreign, rt::recv(has_foreign ? *foreign_ : dummy_foreign()))));
      switch (turn.index()) {
        case arm::kGate: {
          const auto& open = std::get<arm::kGate>(turn);
          // Three outcomes: no value means the gate is gone, true means I/O is open again, false
          // means it has just been suspended.
          if (!open) co_return channel_lost();  // gate gone
          if (*open) refresh();
          break;  // suspended: the top of the loop waits
        }
        case arm::kChannel:
          QF_INFO(kTarget, "inventory replaced or removed capture channel — restarting session",
                  {{"index", index()}, {"capture", s_.capture}});
          co_return true;
        case arm::kStop:
          // Counts as lost even while the cache still serves the channel, so the restore is not
          // forced on an absent device. A missing cause, from a dropped sender, takes the ordinary
          // path below.
          if (const auto& cause = std::get<arm::kStop>(turn); cause && *cause == StopCause::DeviceAway) co_return true;
          // A stop that won the turn from a suspension arriving at the same
          // moment still waits for I/O: ending writes to the device.
          if (l_.gate.is_suspended()) {
            const bool resumed = co_await l_.gate.wait_until_resumed();
            // The session ends whether or not the gate resumed; the wait only delays the ending.
            if (resumed) refresh();
          }
          co_return channel_lost();
        case arm::kWireless: {
          auto& broadcast = std::get<arm::kWireless>(turn);
          // The source has closed. Dropping the receiver disables this arm from the next turn on;
          // left in place, a closed receiver would be ready every time and keep the loop spinning.
          // The watcher is told that wakes are no longer handled here.
          if (!broadcast) {
            wireless_.reset();
            observation_.reset();
            set_wake_rearm(l_.wake_rearm, false);
            break;
          }
          co_await rearm(*broadcast);
          break;
        }
        case arm::kActivity:
          refresh(false, From::LastReport);
          break;
        case arm::kLiveness: {
          const bool restart = co_await liveness_check();
          if (restart) {
            QF_WARN(kTarget, "capture channel stopped delivering — restarting session on a fresh channel",
                    {{"index", index()}, {"capture", s_.capture}});
            // A dead channel that the cache still serves is not reported as lost, so the restore
            // is then forced.
            co_return channel_lost();
          }
          break;
        }
        case arm::kChange:
          // Also when the source closed: the instance then stops listening.
          co_await s_.changes->apply(s_.rearm, s_.restore_job);
          break;
        case arm::kForeign: {
          const auto& written = std::get<arm::kForeign>(turn);
          if (!written) {
            foreign_.reset();
            break;
          }
          co_await keep(*written);
          break;
        }
      }
    }
  }

  // Never read: stands in for the receiver of a session without wake re-arm.
  hidpp::channel::observation::Subscription<wds::WirelessDeviceStatusBroadcast>& dummy_wireless() {
    // Its sender is destroyed within this statement, so the receiver is closed from the start and
    // only the disabled arm keeps it from being ready.
    if (!dummy_) dummy_.emplace(rt::unbounded_mpsc<wds::WirelessDeviceStatusBroadcast>().second);
    return *dummy_;
  }

  rt::MpscReceiver<capture_keep::ForeignWrite>& dummy_foreign() {
    if (!dummy_foreign_) dummy_foreign_.emplace(rt::unbounded_mpsc<capture_keep::ForeignWrite>().second);
    return *dummy_foreign_;
  }

  // The pointer refers into the recipe's vector, which an applied change may rewrite, so it must
  // not be kept from one event to the next.
  const RearmRecipe::Control* recipe_control(std::uint16_t cid) const {
    const auto& controls = s_.rearm.controls;
    const auto it = std::find_if(controls.begin(), controls.end(),
                                 [&](const RearmRecipe::Control& c) { return c.control.cid == cid; });
    return it == controls.end() ? nullptr : &*it;
  }

  std::string device_name() const {
    return l_.device_name.empty() ? s_.routed.route.to_string() : l_.device_name;
  }

  // True when the device's echo says the control is diverted as asked (a
  // device that leaves the valid bit out took the write all the same).
  asio::awaitable<std::expected<bool, hidpp::Error>> divert(const RearmRecipe::Control& c) {
    hidpp::feature::reprog_controls::ControlReporting wanted;
    wanted.divert = true;
    wanted.raw_xy = c.raw_xy;
    // The write carries the remap from the recorded earlier reporting, so diverting does not
    // silently change where the control is mapped.
    wanted.remap = c.control.before.remap;
    auto written = co_await hidpp::feature::reprog_controls::set_reporting(*s_.rearm.reprog, c.control.cid, wanted);
    if (!written) co_return std::unexpected(std::move(written.error()));
    // The echo must pass the same test as another program's write. An echo without a divert value
    // counts as diverted, one with false does not, and neither is an error.
    co_return written->divert.value_or(true) && !capture_keep::takes_back(*written, c.raw_xy);
  }

  // What the device was last seen to do with each control.
  void report_controls() {
    if (!l_.report_controls) return;
    std::vector<ControlState> states;
    states.reserve(s_.rearm.controls.size());
    for (const auto& c : s_.rearm.controls) {
      // No record means nothing has contradicted the arming, so the control counts as captured.
      // One given up is reported as not captured whatever its other flag says.
      const auto it = kept_.find(c.control.cid);
      states.push_back({c.control.cid, it == kept_.end() || (it->second.captured && !it->second.given_up)});
    }
    l_.report_controls(states);
  }

  // Another program wrote a control's reporting: ours again, unless it has
  // taken the control back too often.
  asio::awaitable<void> keep(const capture_keep::ForeignWrite& w) {
    const auto* c = recipe_control(w.cid);
    if (!c) co_return;
    // Creating the record here is harmless even if the write proves irrelevant: a fresh one reads
    // as captured, the same as having none.
    auto& k = kept_[w.cid];
    if (k.given_up || !capture_keep::takes_back(w.written, c->raw_xy)) co_return;
    const auto cid = core::text::hex4(w.cid);
    // Cleared before the new divert, so a failed write leaves the control reported as lost; only
    // the device's echo sets it again.
    k.captured = false;
    if (!k.take_backs.answer(Clock::now(), l_.timings.take_back_window)) {
      k.given_up = true;
      QF_WARN(kTarget,
              fmt::format("another program keeps resetting control 0x{:04X} on {}; its binding is off until the "
                          "device connects again",
                          w.cid, device_name()),
              {{"index", index()}, {"cid", cid}});
      report_controls();
      co_return;
    }
    QF_DEBUG(kTarget, "control reporting reset by another program — diverting it again",
             {{"index", index()}, {"cid", cid}});
    // A copy, so the divert does not depend on a pointer into the recipe while it is suspended.
    const RearmRecipe::Control control = *c;
    auto diverted = co_await divert(control);
    auto& kept = kept_[w.cid];
    if (!diverted) {
      QF_WARN(kTarget, "re-divert after another program's write failed", {{"cid", cid}, {"error", diverted.error().debug()}});
    } else {
      kept.captured = *diverted;
    }
    report_controls();
  }

  // A control given up to another program is its own: the end does not
  // write it back.
  void drop_given_up(std::optional<PendingRestore>& job) const {
    if (!job || !job->captured) return;
    auto& controls = job->captured->controls;
    // For example, with two controls both given up the list empties and the captured part goes.
    // The job itself survives if it still has a thumb wheel to restore; otherwise nothing is owed.
    std::erase_if(controls, [&](const capture_restore::CapturedControl& c) {
      const auto it = kept_.find(c.cid);
      return it != kept_.end() && it->second.given_up;
    });
    if (!controls.empty()) return;
    job->captured.reset();
    if (!job->thumbwheel_index) job.reset();
  }

  asio::awaitable<void> rearm(const wds::WirelessDeviceStatusBroadcast& broadcast) {
    QF_INFO(kTarget, "device reconnected — re-arming capture",
            {{"broadcast", wds::debug(broadcast)}, {"capture", s_.capture}});
    // Runs ahead of the pause and the new diverts, so the listener has been reset before reports
    // from the re-armed controls can arrive.
    if (s_.reset_listener) s_.reset_listener();
    co_await sleep_for(l_.timings.rearm_pause);
    if (l_.gate.is_suspended()) co_return;
    const auto& recipe = s_.rearm;
    if (recipe.reprog) {
      // A connect starts afresh: controls given up to another program are
      // diverted again.
      kept_.clear();
      for (const auto& c : recipe.controls) {
        // One at a time in arming order. A failure is logged and the next control is still tried.
        auto written = co_await divert(c);
        if (!written)
          QF_WARN(recipe.warn_target, std::string(recipe.warn_message),
                  {{"cid", core::text::hex4(c.control.cid)}, {"error", written.error().debug()}});
        // Two conditions: the write went through, and the echo confirmed it. A successful write
        // whose echo says not diverted is recorded as not captured.
        kept_[c.control.cid].captured = written && *written;
      }
      report_controls();
    }
    // Separate from the block above, since a session may have a wheel to divert without any
    // reprogrammable controls.
    if (recipe.thumbwheel) {
      auto written = co_await thumbwheel::set_reporting(recipe.thumbwheel->feature, recipe.thumbwheel->invert);
      if (!written)
        QF_WARN(recipe.warn_target, "thumb-wheel re-divert after wake failed", {{"error", written.error().debug()}});
    }
  }

  // True when the session must restart.
  asio::awaitable<bool> liveness_check() {
    // A report can come in after the select polled the activity arm, so the counter is looked at
    // once more before a ping is spent.
    if (s_.activity->value() != live_.last_seen) {
      refresh(false, From::LastReport);
      co_return false;
    }
    if (live_.deadline && Clock::now() < *live_.deadline) co_return false;
    const auto before = s_.activity->value();
    const auto outcome = co_await hidpp::feature::root::get_protocol_version(s_.device.root()->handle, kPingByte);
    const auto after = s_.activity->value();
    // Counted from the end of the ping, so a slow one does not cause the next to follow
    // immediately.
    live_.deadline = Clock::now() + l_.timings.liveness;
    // A report counted while the ping was out proves that the channel still delivers, even if the
    // ping timed out or failed outright.
    const bool moved = after != before;
    if (moved) {
      live_.last_seen = after;
      live_.misses = 0;
    }
    const auto ping = classify(outcome);
    if (ping == Ping::Answered || moved) {
      live_.misses = 0;
      co_return false;
    }
    if (ping == Ping::Fatal) co_return true;
    const auto previous = live_.misses;
    if (live_.misses < 255) ++live_.misses;
    // The second miss in a row restarts. With the default timing and a last report at 0 s, the
    // first ping goes at about 20 s and finds previous at 0; the next goes 20 s after that one
    // finished, finds 1 and ends the session.
    co_return previous >= 1;
  }

  // Takes the session apart in order: event sources first, then the restore, then the input
  // listener. Gives the restore that could not be completed, or nothing.
  asio::awaitable<std::optional<PendingRestore>> end(bool lost) {
    // Nothing more is taken from the watcher or the device's broadcasts.
    { auto stop = std::move(l_.stop); }
    set_wake_rearm(l_.wake_rearm, false);
    wireless_.reset();
    observation_.reset();
    if (l_.active) {
      std::unique_lock lock(l_.active->lock);
      // Cleared only while it still names this session's channel; a successor may already have
      // published its own, which must stay.
      if (l_.active->current &&
          inventory::channel_cache::same_channel(l_.active->current->channel, s_.routed.channel))
        l_.active->current.reset();
    }
    foreign_registration_ = {};
    // Must come before the job is moved out below, or the restore would write to controls that now
    // belong to another program.
    drop_given_up(s_.restore_job);
    std::optional<PendingRestore> owed;
    if (s_.restore_job) {
      auto job = std::move(*s_.restore_job);
      // An ordinary stop on a served channel gives lost as false and so a forced restore; a
      // replaced channel or an absent device gives an unforced one.
      job.force = !lost;
      owed = co_await capture_restore::restore_controls(std::move(job), l_.cache);
    }
    // Held through the restore, so reports arriving while the controls are being handed back still
    // reach the listener.
    registration_ = {};
    if (l_.report_controls) l_.report_controls({});
    QF_DEBUG(kTarget, "capture stopped", {{"index", index()}, {"capture", s_.capture}});
    co_return owed;
  }

  SessionSetup s_;
  SessionLinks l_;
  hidpp::channel::ListenerRegistration registration_;
  std::optional<wds::WirelessStatusObservation> observation_;
  std::optional<hidpp::channel::observation::Subscription<wds::WirelessDeviceStatusBroadcast>> wireless_;
  std::optional<hidpp::channel::observation::Subscription<wds::WirelessDeviceStatusBroadcast>> dummy_;
  Liveness live_;
  hidpp::channel::ListenerRegistration foreign_registration_;
  std::optional<rt::MpscReceiver<capture_keep::ForeignWrite>> foreign_;
  std::optional<rt::MpscReceiver<capture_keep::ForeignWrite>> dummy_foreign_;
  struct Kept {
    capture_keep::TakeBacks take_backs;
    bool captured = true;
    bool given_up = false;
  };
  // Keyed by control id and cleared on each reconnection, which also forgets the controls given up
  // and their take-back history.
  std::map<std::uint16_t, Kept> kept_;
};

}  // namespace

std::expected<RoutedChannel, CaptureError> resolve_for_capture(const ChannelCache& cache,
                                                               const hid::device_io::DeviceIoGate& gate,
                                                               const DeviceRoute& route) {
  auto routed = cache.resolve_for_io(gate, route);
  if (routed) return std::move(*routed);
  // Only a transport failure keeps its message; every other reason is folded into the not-found
  // error.
  if (const auto* hid = std::get_if<DeviceError::Hid>(&routed.error().value()))
    return std::unexpected(CaptureError(CaptureError::Hid{hid::transport::Error::message(hid->message)}));
  return std::unexpected(CaptureError(CaptureError::DeviceNotFound{}));
}

asio::awaitable<std::expected<hidpp::device::Device, CaptureError>> open_device(const RoutedChannel& routed) {
  const auto index = core::hid::route::device_index(routed.route);
  auto opened = co_await hidpp::device::Device::open(routed.channel, index);
  if (!opened) co_return std::unexpected(CaptureError(CaptureError::DeviceUnreachable{index}));
  co_return std::move(*opened);
}

// The session object lives in this coroutine's frame, so its listeners and links last until the
// restore has finished.
asio::awaitable<std::optional<PendingRestore>> run(SessionSetup setup, SessionLinks links) {
  Session session(std::move(setup), std::move(links));
  co_return co_await session.run();
}

}  // namespace capture
}  // namespace quillfen::device::session
