#include "agent_core/watchers/gesture/capture_manager.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
  static const auto empty = std::make_shared<const std::string>();
  return make_session_source(empty, 0);
}

class CaptureManager {
 public:
  CaptureManager(GestureWatcherInputs in, asio::any_io_executor exec)
      : plan_(std::move(in.plan)),
        holds_(std::move(in.holds)),
        restore_signal_(in.hardware.channel_cache.subscribe_changes()),
        gate_(in.hardware.gate),
        hardware_(std::move(in.hardware)),
        timings_(in.timings),
        exec_(std::move(exec)) {
    dispatch_.outputs = std::move(in.outputs);
    dispatch_.timings = in.dispatch;
    auto [tx, rx] = rt::unbounded_mpsc<CaptureManagerEvent>();
    events_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  asio::awaitable<WatcherExit> run(StopReceiver stop) {
    bool resync = true;
    // Kept across turns: a gate change the select did not take stays in it.
    auto gate_changed = rt::op([this] { return gate_.poll_changed(); });
    for (;;) {
      if (resync) {
        resync = false;
        if (gate_.is_open()) co_await sync_sessions();
      }
      std::optional<Clock::time_point> wake;
      if (gate_.is_open() && !device::receiver_access::capture_held(claims())) {
        wake = earliest_wake();
        if (wake && *wake <= Clock::now()) {
          resync = true;
          continue;
        }
      }
      const bool pending = any_owed();
      // Only changes that come while something is owed count.
      if (!pending) restore_signal_.mark_seen();
      auto turn = co_await capture_select::next_turn(stop, *events_rx_, plan_, holds_, gate_changed, restore_signal_,
                                                     pending, wake);
      switch (turn.index()) {
        case arm::kStop:
          co_return co_await stop_sequence();
        case arm::kEvent: {
          auto& event = std::get<arm::kEvent>(turn);
          if (event && handle_manager_event(dispatch_, std::move(*event), gate_.is_open(), holds_, plan_))
            resync = true;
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
            retry_owed_now(Clock::now());
            resync = true;
          }
          break;
        case arm::kRetry:
          resync = true;
          break;
      }
    }
  }

 private:
  SessionTable& sessions() { return dispatch_.sessions; }

  device::receiver_access::ReceiverClaims claims() const { return *holds_.borrow(); }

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

  bool any_owed() {
    return std::any_of(sessions().begin(), sessions().end(), [](const auto& kv) {
      const auto* ended = std::get_if<Ended>(&kv.second.state);
      return ended && ended->restore;
    });
  }

  bool any_due(Clock::time_point now) {
    return std::any_of(sessions().begin(), sessions().end(), [now](const auto& kv) {
      const auto* ended = std::get_if<Ended>(&kv.second.state);
      return ended && ended->restore && ended->restore->retry_at <= now;
    });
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
      ended->restore->retry_at = now;
      any = true;
    }
    return any;
  }

  // The guard all live sessions share; a new one only when none is alive.
  SharedAccess obtain_shared() {
    if (auto held = shared_access_.lock()) return held;
    auto guard = hardware_.receiver_access.try_shared();
    if (!guard) return nullptr;
    auto shared = std::make_shared<device::receiver_access::SharedReceiverAccess>(std::move(*guard));
    shared_access_ = shared;
    return shared;
  }

  asio::awaitable<void> sync_sessions() {
    const auto now = Clock::now();
    plan_.mark_seen();
    holds_.mark_seen();
    const bool held = device::receiver_access::capture_held(claims());
    const orchestrator::CapturePlan plan = *plan_.borrow();
    static const std::vector<CapturePlanEntry> nothing;
    const auto& effective = held || !plan ? nothing : *plan;
    const auto find = [&](std::string_view key) -> const CapturePlanEntry* {
      for (const auto& e : effective)
        if (e.capture.device_key == key) return &e;
      return nullptr;
    };

    for (auto& [key, entry] : sessions())
      if (!entry.is_ended()) resync_session(entry, find(key), dispatch_);

    for (auto it = sessions().begin(); it != sessions().end();) {
      if (auto* ended = std::get_if<Ended>(&it->second.state)) {
        if (!find(it->first)) ended->rearm_at.reset();
        if (!ended->restore && !ended->rearm_at) {
          it = sessions().erase(it);
          continue;
        }
      }
      ++it;
    }

    SharedAccess pass_guard;
    if (any_due(now)) {
      pass_guard = obtain_shared();
      if (pass_guard) {
        co_await run_due_restorations(now);
      } else {
        for (auto& [key, entry] : sessions()) {
          auto* ended = std::get_if<Ended>(&entry.state);
          if (ended && ended->restore && ended->restore->retry_at <= now) ended->restore->retry_at = now + timings_.retry;
        }
      }
    }

    for (const auto& e : effective) {
      const auto it = sessions().find(e.capture.device_key);
      if (it != sessions().end()) {
        const auto* ended = std::get_if<Ended>(&it->second.state);
        if (!ended || ended->restore || (ended->rearm_at && *ended->rearm_at > now)) continue;
      }
      start_session(e, now);
    }
  }

  void start_session(const CapturePlanEntry& e, Clock::time_point now) {
    auto access = obtain_shared();
    if (!access) {
      sessions().insert_or_assign(e.capture.device_key,
                                  CaptureSessionEntry{Ended{std::nullopt, now + timings_.retry}, no_source()});
      return;
    }
    auto label = std::make_shared<const std::string>(e.bindings.config_key);
    auto source = make_session_source(std::move(label), next_session_epoch());
    auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
    spawn_session(exec_, SessionStart{e.capture.device, e.capture.device_key, e.capture.route, std::move(access),
                                      hardware_, timings_.capture, *events_, source, std::move(stop_rx)});
    sessions().insert_or_assign(e.capture.device_key,
                                CaptureSessionEntry{Active{std::move(stop_tx), e}, std::move(source)});
  }

  // One after another, never in parallel.
  asio::awaitable<void> run_due_restorations(Clock::time_point now) {
    std::vector<std::string> due;
    for (auto& [key, entry] : sessions()) {
      const auto* ended = std::get_if<Ended>(&entry.state);
      if (ended && ended->restore && ended->restore->retry_at <= now) due.push_back(key);
    }
    for (const auto& key : due) {
      auto it = sessions().find(key);
      if (it == sessions().end()) continue;
      auto* ended = std::get_if<Ended>(&it->second.state);
      if (!ended || !ended->restore) continue;
      PendingRestore job = std::move(ended->restore->restore);
      const auto rearm_at = ended->rearm_at;
      SessionSource source = it->second.source;
      sessions().erase(it);
      device::session::capture_restore::restore_on_own_channel_when_back(job, hardware_.channel_cache);
      auto left = co_await device::session::capture_restore::restore_controls(std::move(job), hardware_.channel_cache);
      Ended back{std::nullopt, rearm_at};
      if (left) back.restore = OwedRestore{std::move(*left), Clock::now() + timings_.retry};
      if (back.restore || back.rearm_at)
        sessions().insert_or_assign(key, CaptureSessionEntry{std::move(back), std::move(source)});
    }
  }

  // What a stop leaves owed, named in its WARN.
  void give_up(std::string_view reason) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : sessions()) {
      const auto* ended = std::get_if<Ended>(&entry.state);
      if (ended && ended->restore) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    QF_WARN(kTarget, "capture watcher gave up pending firmware restoration before stopping",
            {{"devices", fmt::format("{}", fmt::join(keys, ", "))}, {"count", keys.size()}, {"reason", reason}});
  }

  asio::awaitable<WatcherExit> stop_sequence() {
    for (auto& [key, entry] : sessions()) begin_stop(entry);
    // Their inputs are still dispatched; their ends come after them.
    while (any_live()) {
      auto event = co_await events_rx_->recv();
      if (!event) break;
      handle_manager_event(dispatch_, std::move(*event), gate_.is_open(), holds_, plan_);
    }
    if (!retry_owed_now(Clock::now())) co_return WatcherExit::StoppedOnRequest;
    QF_WARN(kTarget, "capture watcher is waiting for pending firmware restoration before stopping");
    // A device that is gone, or a gate that never reopens, would keep the
    // stop (and a drain waiting without a deadline) from ever ending.
    const auto give_up_at = Clock::now() + timings_.stop_restore_budget;
    for (;;) {
      if (gate_.is_suspended()) {
        auto turn = co_await rt::select_biased(rt::op([this] { return gate_.wait_until_resumed(); }),
                                               rt::deadline(give_up_at));
        if (turn.index() == 1) {
          give_up("budget spent while device I/O was suspended");
          co_return WatcherExit::EndedEarly;
        }
        if (!std::get<0>(turn)) {
          give_up("device I/O gate closed");
          co_return WatcherExit::EndedEarly;
        }
      }
      if (auto guard = obtain_shared()) co_await run_due_restorations(Clock::now());
      if (!any_owed()) co_return WatcherExit::StoppedOnRequest;
      if (Clock::now() >= give_up_at) {
        give_up("budget spent");
        co_return WatcherExit::EndedEarly;
      }
      co_await rt::select_biased(rt::deadline(std::min(Clock::now() + timings_.retry, give_up_at)));
      retry_owed_now(Clock::now());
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
  asio::any_io_executor exec_;
};

}  // namespace

asio::awaitable<WatcherExit> run_gesture_watcher(GestureWatcherInputs in, StopReceiver stop) {
  CaptureManager manager(std::move(in), co_await asio::this_coro::executor);
  co_return co_await manager.run(std::move(stop));
}

WatcherMain gesture_watcher_main(GestureWatcherInputs in) {
  return [in = std::move(in)](StopReceiver stop) mutable { return run_gesture_watcher(std::move(in), std::move(stop)); };
}

}  // namespace quillfen::agent_core::watchers::gesture
