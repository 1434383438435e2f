/*
 * Keeps gesture capture sessions in step with the capture plan and puts device controls back after
 * sessions end. The main loop waits for a stop, session events, watched values and timers, and
 * asks for a sync pass when something relevant changed; that pass ends, restores and starts
 * sessions. A table entry is either live or Ended, and an Ended one may owe a restore, wait to be
 * started again, or both. Restores run as separate tasks that report over the manager channel
 * instead of touching the table. A stop ends the sessions first, then spends a limited time on the
 * restores still owed.
 */
#include "agent_core/watchers/gesture/capture_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <exception>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_core/watchers/gesture/controls_report.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/session/capture_restore.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::watchers::gesture {

namespace {

using capture_common::make_session_source;
using capture_common::SessionSource;
using device::session::capture_restore::PendingRestore;

using namespace session_state;
using orchestrator::CapturePlanEntry;
using capture_common::next_session_epoch;
namespace arm = capture_select::arm;

// The source of an entry that never had a session.
SessionSource no_source() {
  // One empty label serves all such entries. Epoch 0 cannot clash with a real session, since the
  // counter starts at 1.
  static const auto empty = std::make_shared<const std::string>();
  return make_session_source(empty, 0);
}

// Beside the arms of `capture_select::next_turn`: the published inventory,
// watched while a restore waits for its device.
constexpr std::size_t kInventoryArm = arm::kRetry + 1;

// The arms of the stop's waits: for the gate to reopen, then for what the
// owed restores need.
namespace resume_arm {
// The order is also the priority: a gate that reopens just at the deadline still counts as
// reopened.
enum : std::size_t { kResumed, kDeadline };
}  // namespace resume_arm
namespace owed_arm {
// Events come first, so a restore that has finished is recorded before a retry is considered.
enum : std::size_t { kEvent, kRestore, kInventory, kRetry };
}  // namespace owed_arm

// One restore on the watcher's runtime, so neither the dispatch of other
// devices' input nor a stop waits for a device that may not answer. Its end
// goes back over the manager channel; the guard is held until then.
asio::awaitable<void> restore_task(std::string key, PendingRestore job, SharedAccess guard,
                                   device::inventory::channel_cache::ChannelCache cache, ManagerSender events) {
  // Starts as a copy of the whole job, so an exception leaves everything owed. Otherwise the
  // result replaces it, and an empty one means that nothing is left to restore.
  std::optional<PendingRestore> left = job;
  try {
    device::session::capture_restore::restore_on_own_channel_when_back(job, cache);
    left = co_await device::session::capture_restore::restore_controls(std::move(job), cache);
  } catch (const std::exception& e) {
    QF_WARN(kTarget, "control restoration failed", {{"key", key}, {"error", e.what()}});
  }
  // Released before the report is sent, so this task no longer holds receiver access when the
  // manager acts on its end.
  guard.reset();
  // Sent after a failure too: without it the entry would stay in flight, would not be retried and
  // would hold up a stop until its budget ran out.
  events.send(manager_event::RestoreFinished{std::move(key), std::move(left)});
}

// Only run() and stop_sequence() suspend. The other methods go through the session table without a
// break, so it does not change under a pass.
class CaptureManager {
 public:
  // Members are initialized in the order of their declaration: the restore signal and the gate are
  // taken from in.hardware before hardware_ moves it away, and inventory_ exists before its
  // receiver. Reordering the fields would break this.
  CaptureManager(GestureWatcherInputs in, asio::any_io_executor exec)
      : plan_(std::move(in.plan)),
        holds_(std::move(in.holds)),
        restore_signal_(in.hardware.channel_cache.subscribe_changes()),
        gate_(in.hardware.gate),
        hardware_(std::move(in.hardware)),
        timings_(in.timings),
        inventory_(in.inventory ? std::move(*in.inventory) : observable::Observable::create()),
        inventory_rx_(inventory_.subscribe()),
        exec_(std::move(exec)) {
    dispatch_.outputs = std::move(in.outputs);
    dispatch_.timings = in.dispatch;
    dispatch_.listed_offline = [this](const core::hid::route::DeviceRoute& route) { return offline(route); };
    auto [tx, rx] = rt::unbounded_mpsc<CaptureManagerEvent>();
    // The manager keeps a sender of its own, which also goes to sessions and restore tasks, so the
    // queue stays open while the manager lives.
    events_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  // The dispatch state holds a view of this manager.
  CaptureManager(const CaptureManager&) = delete;
  CaptureManager& operator=(const CaptureManager&) = delete;

  asio::awaitable<WatcherExit> run(StopReceiver stop) {
    // True at first, so that a plan published before the loop began is acted on without waiting
    // for a change.
    bool resync = true;
    rt::Selector selector;
    for (;;) {
      if (resync) {
        resync = false;
        // With the gate closed the request is simply dropped, because the gate's opening asks for
        // a new sync.
        if (gate_.is_open()) sync_sessions();
      }
      std::optional<Clock::time_point> wake;
      // Timers count only while the gate is open and no hold forbids capture. Otherwise no
      // deadline is set, and a change of the gate or of the claims brings the next sync.
      if (gate_.is_open() && !device::receiver_access::capture_held(claims())) {
        wake = earliest_wake();
        // This path loops without suspending, so the sync pass has to move or clear a time that is
        // due: a refused start is set to now + retry, and a launched restore is marked in flight.
        if (wake && *wake <= Clock::now()) {
          resync = true;
          continue;
        }
      }
      const bool pending = any_owed();
      // Only changes that come while something is owed count.
      if (!pending) restore_signal_.mark_seen();
      // Once the inventory watch has closed it must not be polled again, as a closed watch would
      // be ready on every turn.
      const bool awaiting = inventory_open_ && any_awaiting_device();
      if (!awaiting) inventory_rx_.mark_seen();
      // The first seven arms keep the indices of capture_select::arm, so on_watch_arm can read
      // this turn as well.
      auto turn = co_await selector.biased(
          rt::at<arm::kStop>(rt::recv(stop)), rt::at<arm::kEvent>(rt::recv(*events_rx_)),
          rt::at<arm::kTable>(rt::changed(plan_)), rt::at<arm::kClaims>(rt::changed(holds_)),
          rt::at<arm::kGate>(gate_.changed_arm()),
          rt::at<arm::kRestore>(capture_select::wait_restore_signal(restore_signal_, pending)),
          rt::at<arm::kRetry>(retry::wait_until(wake)),
          rt::at<kInventoryArm>(rt::when(awaiting, rt::changed(inventory_rx_))));
      switch (turn.index()) {
        case arm::kStop:
          co_return co_await stop_sequence();
        case arm::kEvent: {
          auto& event = std::get<arm::kEvent>(turn);
          if (event && apply_event(std::move(*event))) resync = true;
          break;
        }
        case arm::kTable:
        case arm::kClaims:
        case arm::kGate:
          if (auto exit = capture_select::on_watch_arm(turn, resync)) co_return *exit;
          break;
        case arm::kRestore:
          if (!std::get<arm::kRestore>(turn)) co_return WatcherExit::EndedEarly;
          if (gate_.is_open()) {
            // The channel cache changed, so a device may be reachable again: owed restores are
            // tried now instead of at their timer.
            retry_owed_now(Clock::now());
            resync = true;
          }
          break;
        case arm::kRetry:
          resync = true;
          break;
        case kInventoryArm:
          if (!std::get<kInventoryArm>(turn)) {
            // Unlike a closed plan, claims, gate or restore watch, this does not end the watcher;
            // it only stops inventory changes from waking restores.
            inventory_open_ = false;
          } else if (gate_.is_open() && wake_returned(Clock::now())) {
            resync = true;
          }
          break;
      }
    }
  }

 private:
  SessionTable& sessions() { return dispatch_.sessions; }

  device::receiver_access::ReceiverClaims claims() const { return *holds_.borrow(); }

  // The earliest time among the ended entries: wake times of 5 s and 3 s from now give 3 s. Live
  // entries have none, and without any time the result is empty.
  std::optional<Clock::time_point> earliest_wake() {
    std::optional<Clock::time_point> out;
    for (auto& [key, entry] : sessions()) {
      const auto* ended = std::get_if<Ended>(&entry.state);
      if (!ended) continue;
      const auto at = ended->wake_at();
      if (at && (!out || *at < *out)) out = at;
    }
    return out;
  }

  // Restores in flight count as owed too, which is what makes a stop wait for their reports.
  bool any_owed() {
    return std::any_of(sessions().begin(), sessions().end(), [](const auto& kv) {
      const auto* ended = std::get_if<Ended>(&kv.second.state);
      return ended && ended->restore;
    });
  }

  // An owed restore is in one of three states: in flight (a task is running), timed (retry_at is
  // set), or waiting for its device (neither). Only a timed one can be due.
  static bool due(const Ended& ended, Clock::time_point now) {
    return ended.restore && !ended.restore->in_flight && ended.restore->retry_at && *ended.restore->retry_at <= now;
  }

  bool any_due(Clock::time_point now) {
    return std::any_of(sessions().begin(), sessions().end(), [now](const auto& kv) {
      const auto* ended = std::get_if<Ended>(&kv.second.state);
      return ended && due(*ended, now);
    });
  }

  // Some restore waits for its device rather than for a timer.
  bool any_awaiting_device() {
    return std::any_of(sessions().begin(), sessions().end(), [](const auto& kv) {
      const auto* ended = std::get_if<Ended>(&kv.second.state);
      return ended && ended->restore && !ended->restore->in_flight && !ended->restore->retry_at;
    });
  }

  bool offline(const core::hid::route::DeviceRoute& route) {
    return listed_offline(inventory_rx_.borrow()->receivers, route);
  }
  // A mouse that left the plan because the inventory lists it offline
  // (asleep, out of reach) cannot take its restore: its session leaves it
  // owed, unwritten, for when the mouse is back.
  device::session::StopCause away_cause(const CaptureSessionEntry& entry, const CapturePlanEntry* found) {
    const auto* live = entry.plan_entry();
    if (!found && live && offline(live->capture.route)) return device::session::StopCause::DeviceAway;
    return device::session::StopCause::Stop;
  }
  // Asks whether the cache has a channel for the route at this moment. wake_returned needs this as
  // well as the inventory, since a device no longer listed offline may not have its channel yet.
  bool served(const core::hid::route::DeviceRoute& route) const {
    return hardware_.channel_cache.resolve(route).has_value();
  }

  // Restores waiting for their device whose device is back are due at
  // `now`; true when there is one.
  bool wake_returned(Clock::time_point now) {
    bool any = false;
    for (auto& [key, entry] : sessions()) {
      auto* ended = std::get_if<Ended>(&entry.state);
      if (!ended || !ended->restore || ended->restore->in_flight || ended->restore->retry_at) continue;
      const auto& route = ended->restore->restore.route;
      if (offline(route) || !served(route)) continue;
      // Setting a time moves the entry from waiting for its device to timed, so the sync pass that
      // follows finds it due. The woken mark lasts until the restore is launched.
      ended->restore->retry_at = now;
      ended->restore->woken = true;
      any = true;
    }
    return any;
  }

  // A message of the manager channel; true asks for a sync pass.
  bool apply_event(CaptureManagerEvent event) {
    // Ends of restores concern this manager's own bookkeeping; the other messages go to the shared
    // dispatch code along with the current gate, holds and plan.
    if (auto* finished = std::get_if<manager_event::RestoreFinished>(&event)) return restore_finished(*finished);
    return handle_manager_event(dispatch_, std::move(event), gate_.is_open(), holds_, plan_);
  }

  bool restore_finished(manager_event::RestoreFinished& finished) {
    const auto it = sessions().find(std::string_view(finished.key));
    // give_up_offline may have erased the entry while its task was still running; the late report
    // then changes nothing.
    if (it == sessions().end()) return false;
    auto* ended = std::get_if<Ended>(&it->second.state);
    // Given up meanwhile (a stop drops what cannot be reached).
    if (!ended || !ended->restore || !ended->restore->in_flight) return false;
    if (!finished.left) {
      ended->restore.reset();
      // An entry with a start time still set is kept for its session. Either way a sync is asked
      // for, because the owed restore was what kept a new session from starting.
      if (!ended->rearm_at) sessions().erase(it);
      return true;
    }
    auto& owed = *ended->restore;
    // What is still left replaces the old job, so the next attempt works from the remainder.
    owed.restore = std::move(*finished.left);
    owed.in_flight = false;
    const auto& route = owed.restore.route;
    // Either a time to try again or nothing. Nothing means waiting for the device, which
    // any_awaiting_device then reports so that the loop watches the inventory.
    owed.retry_at = session_state::retry_after_failure(offline(route), served(route), Clock::now(), timings_.retry);
    if (!owed.retry_at) QF_DEBUG(kTarget, "control restoration waits for the device to come back", {{"key", finished.key}});
    return false;
  }

  // Starts a task for every due restore whose device can answer; the others
  // wait for their device.
  void launch_due_restorations(Clock::time_point now, const SharedAccess& guard) {
    for (auto& [key, entry] : sessions()) {
      auto* ended = std::get_if<Ended>(&entry.state);
      if (!ended || !ended->restore) continue;
      auto& owed = *ended->restore;
      const auto& route = owed.restore.route;
      switch (session_state::next_restore_step(owed, offline(route), served(route), now)) {
        case session_state::RestoreStep::Nothing:
          break;
        case session_state::RestoreStep::AwaitDevice:
          // Clearing the time keeps a device that cannot answer from counting as due over and
          // over; the inventory or the restore signal sets it again.
          owed.retry_at.reset();
          QF_DEBUG(kTarget, "control restoration waits for the device to come back", {{"key", key}});
          break;
        case session_state::RestoreStep::Run:
          // Marked before the task is spawned, so no later pass launches the same restore twice.
          // The task gets copies of the job and the guard: the entry keeps its job until the
          // report comes, and receiver access outlasts this pass.
          owed.in_flight = true;
          owed.woken = false;
          asio::co_spawn(exec_, restore_task(key, owed.restore, guard, hardware_.channel_cache, *events_),
                         asio::detached);
          break;
      }
    }
  }

  bool any_live() {
    return std::any_of(sessions().begin(), sessions().end(), [](const auto& kv) { return !kv.second.is_ended(); });
  }

  // Every owed restoration is due at `now`; true when there is one.
  bool retry_owed_now(Clock::time_point now) {
    bool any = false;
    for (auto& [key, entry] : sessions()) {
      auto* ended = std::get_if<Ended>(&entry.state);
      if (!ended || !ended->restore) continue;
      any = true;
      // A running attempt is left alone but still makes the result true, since the result tells
      // whether anything is owed, not whether anything was rescheduled.
      if (ended->restore->in_flight) continue;
      ended->restore->retry_at = now;
      ended->restore->woken = true;
    }
    return any;
  }

  // The guard all live sessions share; a new one only when none is alive.
  SharedAccess obtain_shared() {
    // The manager holds the guard weakly, so receiver access is given back once the last session
    // or restore using it is gone. A null result means access was refused, and callers try again
    // later.
    if (auto held = shared_access_.lock()) return held;
    auto guard = hardware_.receiver_access.try_shared();
    if (!guard) return nullptr;
    auto shared = std::make_shared<device::receiver_access::SharedReceiverAccess>(std::move(*guard));
    shared_access_ = shared;
    return shared;
  }

  void sync_sessions() {
    const auto now = Clock::now();
    // Marked as seen before the values are read: a change that comes in between is at worst
    // handled twice. Marking after the read could lose it.
    plan_.mark_seen();
    holds_.mark_seen();
    const bool held = device::receiver_access::capture_held(claims());
    // A copy, so the entries that find() points to stay valid through the pass even if a new plan
    // is published.
    const orchestrator::CapturePlan plan = *plan_.borrow();
    static const std::vector<CapturePlanEntry> nothing;
    // A hold or a missing plan acts as an empty plan: live sessions find no entry, and ended ones
    // lose their start time. The empty vector is static because the reference needs something that
    // lasts.
    const auto& effective = held || !plan ? nothing : *plan;
    const auto find = [&](std::string_view key) -> const CapturePlanEntry* {
      for (const auto& e : effective)
        if (e.capture.device_key == key) return &e;
      return nullptr;
    };

    for (auto& [key, entry] : sessions()) {
      if (entry.is_ended()) continue;
      const auto* found = find(key);
      resync_session(entry, found, dispatch_, away_cause(entry, found));
    }

    for (auto it = sessions().begin(); it != sessions().end();) {
      if (auto* ended = std::get_if<Ended>(&it->second.state)) {
        // An entry outside the plan will not be started again, but it stays in the table while it
        // owes a restore. Only entries that neither owe nor wait for anything are erased.
        if (!find(it->first)) ended->rearm_at.reset();
        if (!ended->restore && !ended->rearm_at) {
          it = sessions().erase(it);
          continue;
        }
      }
      ++it;
    }

    // Declared out here so that it lives to the end of the pass: start_session below then finds
    // the same guard through the weak pointer.
    SharedAccess pass_guard;
    if (any_due(now)) {
      pass_guard = obtain_shared();
      if (pass_guard) {
        launch_due_restorations(now, pass_guard);
      } else {
        for (auto& [key, entry] : sessions()) {
          auto* ended = std::get_if<Ended>(&entry.state);
          // Access was refused, so due restores move to a later time. Left due, they would send
          // the main loop straight back here.
          if (ended && due(*ended, now)) ended->restore->retry_at = now + timings_.retry;
        }
      }
    }

    for (const auto& e : effective) {
      const auto it = sessions().find(e.capture.device_key);
      if (it != sessions().end()) {
        const auto* ended = std::get_if<Ended>(&it->second.state);
        // A live session, an owed restore or a start time still ahead keeps the device from being
        // started. A start time equal to now no longer does.
        if (!ended || ended->restore || (ended->rearm_at && *ended->rearm_at > now)) continue;
      }
      start_session(e, now);
    }
  }

  void start_session(const CapturePlanEntry& e, Clock::time_point now) {
    auto access = obtain_shared();
    if (!access) {
      // Leaves an ended entry that owes nothing and may start at now + retry, so earliest_wake
      // brings the loop back for another attempt.
      sessions().insert_or_assign(e.capture.device_key,
                                  CaptureSessionEntry{Ended{std::nullopt, now + timings_.retry}, no_source()});
      return;
    }
    auto label = std::make_shared<const std::string>(e.bindings.config_key);
    // The label is the config key, while the table is keyed by the device key. The fresh epoch
    // tells this session from earlier ones with the same label.
    auto source = make_session_source(std::move(label), next_session_epoch());
    auto [stop_tx, stop_rx] = rt::oneshot<device::session::StopCause>();
    SessionStart start{e.capture.device, e.capture.device_key, e.capture.route, std::move(access),
                       hardware_,        timings_.capture,      *events_,        source,
                       std::move(stop_rx)};
    start.device_name = listed_name(inventory_rx_.borrow()->receivers, e.capture.route);
    start.report_controls = publish_lost_controls(inventory_, e.capture.route);
    // The session may be spawned before its entry exists: what it sends waits in the manager
    // queue, which is not read until this pass is over.
    spawn_session(exec_, std::move(start));
    sessions().insert_or_assign(e.capture.device_key,
                                CaptureSessionEntry{Active{std::move(stop_tx), e}, std::move(source)});
  }

  // What a stop leaves owed, named in its WARN.
  void give_up(std::string_view reason, std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    QF_WARN(kTarget, "capture watcher gave up pending firmware restoration before stopping",
            {{"devices", fmt::format("{}", fmt::join(keys, ", "))}, {"count", keys.size()}, {"reason", reason}});
  }
  void give_up(std::string_view reason) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : sessions()) {
      const auto* ended = std::get_if<Ended>(&entry.state);
      if (ended && ended->restore) keys.push_back(key);
    }
    give_up(reason, std::move(keys));
  }

  // A device the inventory lists offline cannot answer before the drain
  // ends; its restore is dropped (one in flight with it) so that the stop
  // does not wait on it.
  void give_up_offline() {
    std::vector<std::string> keys;
    for (auto it = sessions().begin(); it != sessions().end();) {
      const auto* ended = std::get_if<Ended>(&it->second.state);
      if (ended && ended->restore && offline(ended->restore->restore.route)) {
        keys.push_back(it->first);
        it = sessions().erase(it);
        continue;
      }
      ++it;
    }
    if (!keys.empty()) give_up("device offline", std::move(keys));
  }

  // Gives StoppedOnRequest when nothing is owed any more, and EndedEarly when restores had to be
  // abandoned because of the budget or a closed gate.
  asio::awaitable<WatcherExit> stop_sequence() {
    for (auto& [key, entry] : sessions()) begin_stop(entry);
    // Their inputs are still dispatched; their ends come after them.
    while (any_live()) {
      auto event = co_await events_rx_->recv();
      if (!event) break;
      // The result is ignored, since a stop must not run a sync that could start new sessions.
      apply_event(std::move(*event));
    }
    give_up_offline();
    // Makes the owed restores due at once, whatever their timers said. Those already in flight are
    // only waited for.
    if (!retry_owed_now(Clock::now())) co_return WatcherExit::StoppedOnRequest;
    QF_WARN(kTarget, "capture watcher is waiting for pending firmware restoration before stopping");
    // A device that is gone, or a gate that never reopens, would keep the
    // stop (and a drain waiting without a deadline) from ever ending.
    const auto give_up_at = Clock::now() + timings_.stop_restore_budget;
    auto retry_at = Clock::now();
    bool signal_open = true;
    for (;;) {
      if (gate_.is_suspended()) {
        auto turn = co_await rt::select_biased(
            rt::at<resume_arm::kResumed>(rt::op([this] { return gate_.wait_until_resumed(); })),
            rt::at<resume_arm::kDeadline>(rt::deadline(give_up_at)));
        if (turn.index() == resume_arm::kDeadline) {
          give_up("budget spent while device I/O was suspended");
          co_return WatcherExit::EndedEarly;
        }
        if (!std::get<resume_arm::kResumed>(turn)) {
          give_up("device I/O gate closed");
          co_return WatcherExit::EndedEarly;
        }
      }
      // If access is refused, nothing is launched and the restores stay due for the next turn of
      // this loop.
      if (auto guard = obtain_shared()) launch_due_restorations(Clock::now(), guard);
      // Checked before the budget, so a restore that finishes right at the deadline still counts
      // as a normal stop.
      if (!any_owed()) co_return WatcherExit::StoppedOnRequest;
      if (Clock::now() >= give_up_at) {
        give_up("budget spent");
        co_return WatcherExit::EndedEarly;
      }
      // With a retry of 5 s and a budget of 12 s, the waits end at about 5, 10 and 12 s: the third
      // retry would fall at 15 s, so give_up_at is the smaller value and the loop gives up on its
      // next turn.
      if (retry_at <= Clock::now()) retry_at = Clock::now() + timings_.retry;
      auto turn = co_await rt::select_biased(
          rt::at<owed_arm::kEvent>(rt::recv(*events_rx_)),
          rt::at<owed_arm::kRestore>(rt::when(signal_open, rt::changed(restore_signal_))),
          rt::at<owed_arm::kInventory>(rt::when(inventory_open_, rt::changed(inventory_rx_))),
          rt::at<owed_arm::kRetry>(rt::deadline(std::min(retry_at, give_up_at))));
      switch (turn.index()) {
        case owed_arm::kEvent:
          if (auto& event = std::get<owed_arm::kEvent>(turn)) apply_event(std::move(*event));
          break;
        case owed_arm::kRestore:
          // A closed signal switches its arm off; left on, it would be ready every time and the
          // loop would spin.
          signal_open = std::get<owed_arm::kRestore>(turn);
          if (signal_open) retry_owed_now(Clock::now());
          break;
        case owed_arm::kInventory:
          if (!std::get<owed_arm::kInventory>(turn)) inventory_open_ = false;
          // A device that goes offline during the stop is dropped right away instead of using up
          // the budget.
          give_up_offline();
          break;
        default:  // owed_arm::kRetry
          // The wait may also have ended at give_up_at, in which case no retry is due and the
          // budget check above ends the loop.
          if (retry_at <= Clock::now()) retry_owed_now(Clock::now());
          break;
      }
    }
  }

  DispatchState dispatch_;
  std::weak_ptr<device::receiver_access::SharedReceiverAccess> shared_access_;
  std::optional<ManagerSender> events_;
  std::optional<ManagerReceiver> events_rx_;
  PlanWatch plan_;
  HoldCountersWatch holds_;
  rt::WatchReceiver<std::uint64_t> restore_signal_;
  hid::device_io::DeviceIoGate gate_;
  hardware::context::HardwareContext hardware_;
  CaptureManagerTimings timings_;
  observable::Observable inventory_;
  observable::Observable::Receiver inventory_rx_;
  bool inventory_open_ = true;
  asio::any_io_executor exec_;
};

}  // namespace

asio::awaitable<WatcherExit> run_gesture_watcher(GestureWatcherInputs in, StopReceiver stop) {
  // The manager lives in this coroutine's frame, which keeps the pointer captured by
  // listed_offline valid for the whole run. Restore tasks are detached and may outlast it, so they
  // hold their own copies of what they use.
  CaptureManager manager(std::move(in), co_await asio::this_coro::executor);
  co_return co_await manager.run(std::move(stop));
}

WatcherMain gesture_watcher_main(GestureWatcherInputs in) {
  // The inputs are moved out on the call, so the returned function is good for one run.
  return [in = std::move(in)](StopReceiver stop) mutable { return run_gesture_watcher(std::move(in), std::move(stop)); };
}

}  // namespace quillfen::agent_core::watchers::gesture
