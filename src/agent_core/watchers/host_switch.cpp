#include "agent_core/watchers/host_switch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "agent_core/watchers/gesture/session_table.hpp"
#include "agent_core/watchers/retry.hpp"
#include "log/exception.hpp"
#include "log/log.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"

namespace quillfen::agent_core::watchers::host_switch {

namespace {

namespace hs = device::session::host_switch;
using Clock = std::chrono::steady_clock;
using core::hid::route::DeviceRoute;
using device::receiver_access::ReceiverClaims;
using device::receiver_access::capture_held;
using device::receiver_access::SharedReceiverAccess;
using orchestrator::HostSwitchLink;
using orchestrator::HostSwitchLinks;
using RestorePlan = hs::HostControlRestore;
using Executor = asio::any_io_executor;

bool contains(const std::vector<HostSwitchLink>& links, const HostSwitchLink& link) {
  return std::find(links.begin(), links.end(), link) != links.end();
}

bool has_keyboard(const std::vector<HostSwitchLink>& links, const DeviceRoute& keyboard) {
  return std::any_of(links.begin(), links.end(), [&](const HostSwitchLink& l) { return l.keyboard_route == keyboard; });
}

// The text of a task's escape (a throw, or its cancellation).
std::string join_failure(const std::exception_ptr& failure) {
  const auto what = log::exception_what(failure);
  return what ? fmt::format("task failed: {}", *what) : "task failed";
}

struct SessionOutcome {
  std::optional<RestorePlan> plan;
  bool switch_requested = false;
  std::uint8_t host = 0;
  bool failed = false;
};

struct SessionEnded {
  std::uint64_t session_id = 0;
  std::expected<SessionOutcome, std::string> result;
};
struct RestoreFinished {
  std::uint64_t session_id = 0;
  std::expected<std::optional<RestorePlan>, std::string> result;
};
struct TransitionFinished {
  std::optional<std::string> failure;
};
using HostSwitchEvent = std::variant<SessionEnded, RestoreFinished, TransitionFinished>;
using EventSender = rt::UnboundedSender<HostSwitchEvent>;

struct Running {
  bool stop_sent = false;
  rt::OneshotSender<bool> stop;
  HostSwitchLink link;
  std::uint64_t session_id = 0;
  // The restore an earlier session left owed, which this session took
  // over: once the session has changed the keys, its own restore covers
  // them; if it fails before that, the restore is owed again.
  std::optional<RestorePlan> owed;
  // Whether the session diverts the keys again by itself on the keyboard's
  // wake broadcast.
  device::session::WakeRearm wake_rearm;
  // Kept listening while its keyboard is listed offline, its link unpublished
  // meanwhile: a press then still moves the link's devices.
  bool away = false;
};
struct Restoring {
  HostSwitchLink link;
  std::optional<RestorePlan> plan;  // none while its restore runs
  // None: it waits for the keyboard to come back (listed again, a channel
  // cache change), not for a timer.
  std::optional<Clock::time_point> due;
  std::uint64_t session_id = 0;
  bool switch_after = false;
  std::uint8_t host = 0;
  // The keyboard came back or the channel cache changed: the next run goes
  // ahead whatever the inventory says.
  bool woken = false;
};
struct Backoff {
  HostSwitchLink link;
  Clock::time_point until;
};
using LinkRecord = std::variant<Running, Restoring, Backoff>;

const HostSwitchLink& link_of(const LinkRecord& record) {
  return std::visit([](const auto& r) -> const HostSwitchLink& { return r.link; }, record);
}

struct Queued {
  HostSwitchLink link;
  std::uint8_t host = 0;
  // Pressed on a keyboard just awake that the inventory has not listed again.
  bool away = false;
};
struct InFlight {};
using PendingTransition = std::variant<std::monostate, Queued, InFlight>;

// The arms of the main loop's select, in the order they are polled: the
// index of its turn.
namespace arm {
enum : std::size_t { kStop, kEvent, kLinks, kClaims, kGate, kCacheChange, kRetry, kInventory };
}  // namespace arm

// The arms of the wait for the keyboard's departure.
namespace departure_arm {
enum : std::size_t { kLinks, kDeadline };
}  // namespace departure_arm

// Of two restores of one keyboard, the one that names more keys: a session
// records its keys in discovery order, so each list starts the other.
RestorePlan wider(RestorePlan fresh, RestorePlan older) {
  if (older.controls.size() > fresh.controls.size()) fresh.controls = std::move(older.controls);
  fresh.warned = fresh.warned || older.warned;
  return fresh;
}

asio::awaitable<SessionOutcome> session_task(HostSwitchLink link, rt::OneshotReceiver<bool> stop,
                                             SharedReceiverAccess guard, device::inventory::channel_cache::ChannelCache cache,
                                             hid::device_io::DeviceIoGate gate, hs::HostSwitchTimings timings,
                                             device::session::WakeRearm wake_rearm) {
  auto result = co_await hs::run_session(link.keyboard_route, std::move(cache), std::move(gate), std::move(stop), timings,
                                         std::move(wake_rearm));
  { auto released = std::move(guard); }
  if (result) co_return SessionOutcome{std::move(result->pending), result->host_key_pressed, result->host, false};
  QF_DEBUG(kTarget, "host switch session ended",
           {{"error", result.error().error.to_string()}, {"route", link.keyboard_route.to_string()}});
  co_return SessionOutcome{std::move(result.error().pending), false, 0, true};
}

asio::awaitable<std::optional<RestorePlan>> restore_task(RestorePlan plan, SharedReceiverAccess guard,
                                                         hid::device_io::DeviceIoGate gate,
                                                         device::inventory::channel_cache::ChannelCache cache,
                                                         hs::HostSwitchTimings timings) {
  if (gate.is_suspended()) co_return plan;
  device::session::capture_restore::restore_on_own_channel_when_back(plan, cache);
  auto left = co_await hs::restore_controls(std::move(plan), cache, timings);
  { auto released = std::move(guard); }
  co_return left;
}

class Watcher {
 public:
  explicit Watcher(HostSwitchInputs in)
      : in_(std::move(in)),
        claims_(in_.access.subscribe()),
        cache_changes_(in_.cache.subscribe_changes()),
        inventory_(in_.inventory ? std::move(*in_.inventory) : observable::Observable::create()),
        inventory_rx_(inventory_.subscribe()) {
    auto [tx, rx] = rt::unbounded_mpsc<HostSwitchEvent>();
    events_tx_.emplace(std::move(tx));
    events_rx_.emplace(std::move(rx));
  }

  asio::awaitable<std::uint8_t> run(StopReceiver stop) {
    exec_ = co_await asio::this_coro::executor;
    rt::Selector selector;
    const std::vector<HostSwitchLink> none;
    for (;;) {
      // This pass's inputs.
      const HostSwitchLinks current = *in_.links.borrow_and_update();
      const bool hold = capture_held(*claims_.borrow_and_update());
      const bool suspended = in_.gate.is_suspended();
      // A queued transition goes with its link, and with the stop.
      if (const auto* queued = std::get_if<Queued>(&pending_);
          queued && (stopping_ || (!contains(*current, queued->link) && !queued->away)))
        pending_ = std::monostate{};
      // Sessions give way to exclusive users, transitions and the stop.
      const bool open = !stopping_ && !hold && std::holds_alternative<std::monostate>(pending_);
      const std::vector<HostSwitchLink>& effective = open ? *current : none;

      if (!suspended) {
        release_stale(effective, open);
        prune_backoffs(effective, hold);
        start_restores(effective, hold);
        if (open) start_sessions(effective);
      }

      // The stop ends once nothing is left that touches a device.
      if (stopping_) {
        give_up_offline();
        if (!any_running() && !any_restoring() && std::holds_alternative<std::monostate>(pending_))
          co_return task_failed_ ? 1 : 0;
        if (Clock::now() >= give_up_at_) co_return give_up();
      } else if (!any_running() && !any_restoring_that_blocks() && std::holds_alternative<Queued>(pending_)) {
        // Back-offs do not hold a transition back.
        start_transition();
      }

      // The next retry instant; while stopping, the give-up instant at the
      // latest. One already due runs the next pass at once.
      std::optional<Clock::time_point> deadline;
      if (!suspended && !hold) deadline = retry_deadline();
      if (stopping_) deadline = deadline ? std::min(*deadline, give_up_at_) : give_up_at_;
      if (deadline && Clock::now() >= *deadline) continue;

      // Only a change that comes while a restore waits for its keyboard (or,
      // while stopping, a restore or session is left) counts.
      const bool awaiting =
          inventory_open_ && (stopping_ ? !records_.empty() : any_awaiting_keyboard() || keyboard_awaited_);
      if (!awaiting) inventory_rx_.mark_seen();

      // Stop first.
      auto turn = co_await selector.biased(rt::at<arm::kStop>(rt::when(!stopping_, rt::recv(stop))),
                                             rt::at<arm::kEvent>(rt::recv(*events_rx_)),
                                             rt::at<arm::kLinks>(rt::changed(in_.links)),
                                             rt::at<arm::kClaims>(rt::changed(claims_)),
                                             rt::at<arm::kGate>(in_.gate.changed_arm()),
                                             rt::at<arm::kCacheChange>(rt::changed(cache_changes_)),
                                             rt::at<arm::kRetry>(retry::wait_until(deadline)),
                                             rt::at<arm::kInventory>(rt::when(awaiting, rt::changed(inventory_rx_))));
      switch (turn.index()) {
        case arm::kStop:
          stopping_ = true;
          give_up_at_ = Clock::now() + in_.timings.stop_restore_budget;
          break;
        case arm::kEvent: {
          auto& event = std::get<arm::kEvent>(turn);
          if (event) handle_event(std::move(*event));
          break;
        }
        case arm::kLinks:
          if (!std::get<arm::kLinks>(turn)) co_return 1;
          break;
        case arm::kClaims:
          if (!std::get<arm::kClaims>(turn)) co_return 1;
          break;
        case arm::kGate:
          if (!std::get<arm::kGate>(turn)) co_return 1;
          break;
        case arm::kCacheChange:
          // A channel came or went: a waiting restore may find its keyboard now.
          if (!std::get<arm::kCacheChange>(turn)) co_return 1;
          for (auto& record : records_)
            if (auto* r = std::get_if<Restoring>(&record); r && r->plan) {
              r->due = Clock::now();
              r->woken = true;
            }
          break;
        case arm::kInventory:
          if (!std::get<arm::kInventory>(turn)) inventory_open_ = false;
          else keyboards_returned();
          break;
        default:  // arm::kRetry: the next pass starts what fell due
          break;
      }
    }
  }

 private:
  bool any_running() const {
    return std::any_of(records_.begin(), records_.end(), [](const LinkRecord& r) { return std::holds_alternative<Running>(r); });
  }
  bool any_restoring() const {
    return std::any_of(records_.begin(), records_.end(), [](const LinkRecord& r) { return std::holds_alternative<Restoring>(r); });
  }
  // A record whose keyboard is offline or served by no channel cannot be
  // restored before the keyboard comes back, which may be never; holding
  // every transition (and with it every session) for it would leave host
  // switching dead on the other keyboards.
  bool any_restoring_that_blocks() {
    return std::any_of(records_.begin(), records_.end(), [this](const LinkRecord& record) {
      const auto* r = std::get_if<Restoring>(&record);
      if (!r || unreachable(r->link.keyboard_route)) return false;
      return !r->plan || r->due.has_value();
    });
  }

  bool offline(const DeviceRoute& keyboard) {
    return gesture::listed_offline(inventory_rx_.borrow()->receivers, keyboard);
  }
  bool unreachable(const DeviceRoute& keyboard) {
    return offline(keyboard) || !in_.cache.resolve(keyboard).has_value();
  }

  bool any_awaiting_keyboard() const {
    return std::any_of(records_.begin(), records_.end(), [](const LinkRecord& record) {
      const auto* r = std::get_if<Restoring>(&record);
      return r && r->plan && !r->due;
    });
  }

  // The inventory changed: a restore waiting for its keyboard runs once the
  // keyboard is listed again and served. Not at once: the link that comes
  // back with it starts a session, which takes the restore over.
  void keyboards_returned() {
    const auto now = Clock::now();
    for (auto& record : records_) {
      auto* r = std::get_if<Restoring>(&record);
      if (!r || !r->plan || r->due || unreachable(r->link.keyboard_route)) continue;
      r->due = now + in_.timings.retry;
      r->woken = true;
    }
  }

  // A keyboard the inventory lists offline cannot answer before the drain
  // ends: a stop does not wait for its restore, nor for the end of a session
  // it has told to stop.
  void give_up_offline() {
    std::erase_if(records_, [this](const LinkRecord& record) {
      const auto* running = std::get_if<Running>(&record);
      const bool owed = std::holds_alternative<Restoring>(record) || (running && running->stop_sent);
      const auto& route = link_of(record).keyboard_route;
      if (!owed || !offline(route)) return false;
      QF_WARN(kTarget, "host-switch watcher gave up waiting before stopping — the keyboard may keep diverted keys",
              {{"waiting_for", running ? "the host switch session's end" : "pending host switch control restoration"},
               {"route", route.to_string()},
               {"reason", "keyboard offline"}});
      return true;
    });
  }

  // Tells each running session whose link is no longer in effect to stop,
  // once. One whose keyboard is listed offline (asleep, on another host)
  // ends as gone: its restore is owed, unwritten, until the keyboard is back.
  // But while nothing else wants the receivers (`open`), a session that
  // diverts the keys again on the keyboard's wake keeps listening through
  // the absence, sending nothing: the host key pressed right after the wake
  // is then ours before the inventory has listed the keyboard again.
  void release_stale(const std::vector<HostSwitchLink>& effective, bool open) {
    for (auto& record : records_) {
      auto* r = std::get_if<Running>(&record);
      if (!r || r->stop_sent) continue;
      if (contains(effective, r->link)) {
        r->away = false;
        continue;
      }
      const auto& keyboard = r->link.keyboard_route;
      const bool away = offline(keyboard);
      if (open && away && !has_keyboard(effective, keyboard) && device::session::rearms_on_wake(r->wake_rearm)) {
        if (!r->away)
          QF_DEBUG(kTarget, "keyboard listed offline — its host switch session listens for its wake",
                   {{"route", keyboard.to_string()}});
        r->away = true;
        continue;
      }
      r->stop.send(away);
      r->stop_sent = true;
    }
  }

  // Drops the back-offs that are over (not while an exclusive user holds
  // the receivers) or whose link is no longer in effect; while stopping,
  // all of them.
  void prune_backoffs(const std::vector<HostSwitchLink>& effective, bool hold) {
    const auto now = Clock::now();
    std::erase_if(records_, [&](const LinkRecord& record) {
      const auto* b = std::get_if<Backoff>(&record);
      return b && (stopping_ || !contains(effective, b->link) || (!hold && now >= b->until));
    });
  }

  // Starts each restore that is due, under shared access, while nobody
  // holds the receivers exclusively; a record whose link is no longer in
  // effect drops the switch that was to follow it. Stops at the first
  // refused access.
  void start_restores(const std::vector<HostSwitchLink>& effective, bool hold) {
    const auto now = Clock::now();
    for (auto& record : records_) {
      auto* r = std::get_if<Restoring>(&record);
      if (!r) continue;
      if (!contains(effective, r->link)) r->switch_after = false;
      if (!r->plan || !r->due || now < *r->due || hold) continue;
      if (!r->woken && unreachable(r->link.keyboard_route)) {
        r->due.reset();
        QF_DEBUG(kTarget, "host switch control restoration waits for the keyboard to come back",
                 {{"route", r->link.keyboard_route.to_string()}});
        continue;
      }
      // Its keyboard is published again: the session it gets comes first.
      if (!r->switch_after && has_keyboard(effective, r->link.keyboard_route)) continue;
      auto guard = in_.access.try_shared();
      if (!guard) return;
      r->woken = false;
      auto plan = std::move(*r->plan);
      r->plan.reset();
      const auto id = r->session_id;
      asio::co_spawn(exec_, restore_task(std::move(plan), std::move(*guard), in_.gate, in_.cache, in_.timings.session),
                     [tx = *events_tx_, id](std::exception_ptr failure, std::optional<RestorePlan> left) mutable {
                       if (failure) {
                         tx.send(RestoreFinished{id, std::unexpected(join_failure(failure))});
                       } else {
                         tx.send(RestoreFinished{id, std::move(left)});
                       }
                     });
    }
  }

  // Starts a session for each link whose keyboard has no record yet, or
  // only a restore owed and waiting (the session takes it over: its arming
  // is what a keyboard back from sleep needs first). Stops at the first
  // refused access.
  void start_sessions(const std::vector<HostSwitchLink>& effective) {
    const auto now = Clock::now();
    keyboard_awaited_ = false;
    for (const auto& link : effective) {
      const auto record = std::find_if(records_.begin(), records_.end(), [&](const LinkRecord& r) {
        return link_of(r).keyboard_route == link.keyboard_route;
      });
      const auto* waiting = record == records_.end() ? nullptr : std::get_if<Restoring>(&*record);
      if (record != records_.end() && !(waiting && waiting->plan && !waiting->switch_after)) continue;
      const bool woken = waiting && waiting->woken;
      // A keyboard that is offline or has no channel fails its session at
      // once: it is armed when it comes back (an inventory or channel change
      // wakes this loop), never in a loop of sessions that end as they start.
      if (!woken && unreachable(link.keyboard_route)) {
        keyboard_awaited_ = true;
        continue;
      }
      // A restore left by a session that has just failed waits for its retry
      // instant; one waiting for its keyboard is taken over at once.
      if (waiting && !woken && waiting->due && now < *waiting->due) continue;
      auto guard = in_.access.try_shared();
      if (!guard) return;
      std::optional<RestorePlan> owed;
      if (waiting) {
        owed = std::move(waiting->plan);
        records_.erase(record);
      }
      const auto id = ++session_counter_;
      auto [stop_tx, stop_rx] = rt::oneshot<bool>();
      auto wake_rearm = device::session::make_wake_rearm();
      asio::co_spawn(exec_,
                     session_task(link, std::move(stop_rx), std::move(*guard), in_.cache, in_.gate, in_.timings.session,
                                  wake_rearm),
                     [tx = *events_tx_, id](std::exception_ptr failure, SessionOutcome outcome) mutable {
                       if (failure) {
                         tx.send(SessionEnded{id, std::unexpected(join_failure(failure))});
                       } else {
                         tx.send(SessionEnded{id, std::move(outcome)});
                       }
                     });
      records_.emplace_back(Running{false, std::move(stop_tx), link, id, std::move(owed), std::move(wake_rearm)});
    }
  }

  void start_transition() {
    auto queued = std::get<Queued>(std::move(pending_));
    pending_ = InFlight{};
    asio::co_spawn(exec_,
                   host_transition(std::move(queued.link), queued.host, in_.links, in_.access, in_.gate, in_.pool,
                                   in_.timings, queued.away),
                   [tx = *events_tx_](std::exception_ptr failure) mutable {
                     if (failure) {
                       tx.send(TransitionFinished{join_failure(failure)});
                     } else {
                       tx.send(TransitionFinished{std::nullopt});
                     }
                   });
  }

  std::optional<Clock::time_point> retry_deadline() const {
    std::optional<Clock::time_point> at;
    const auto take = [&](Clock::time_point t) { at = at ? std::min(*at, t) : t; };
    for (const auto& record : records_) {
      if (const auto* b = std::get_if<Backoff>(&record)) take(b->until);
      if (const auto* r = std::get_if<Restoring>(&record); r && r->plan && r->due) take(*r->due);
    }
    return at;
  }

  // Whether the record's link is still published and the watcher goes on.
  bool linked(const HostSwitchLink& link) const {
    if (stopping_) return false;
    const HostSwitchLinks current = *in_.links.borrow();
    return contains(*current, link);
  }

  template <class R>
  std::optional<R> take_record(std::uint64_t session_id) {
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      auto* r = std::get_if<R>(&*it);
      if (!r || r->session_id != session_id) continue;
      R taken = std::move(*r);
      records_.erase(it);
      return taken;
    }
    return std::nullopt;
  }

  void queue_transition(const HostSwitchLink& link, std::uint8_t host, bool away = false) {
    if (std::holds_alternative<InFlight>(pending_)) return;
    pending_ = Queued{link, host, away};
  }

  void handle_event(HostSwitchEvent event) {
    const auto now = Clock::now();
    if (auto* ended = std::get_if<SessionEnded>(&event)) {
      auto record = take_record<Running>(ended->session_id);
      if (!record) return;
      const auto route = record->link.keyboard_route.to_string();
      if (!ended->result) {
        QF_WARN(kTarget, "host switch session task failed", {{"error", ended->result.error()}, {"route", route}});
        task_failed_ = true;
        return;
      }
      auto& outcome = *ended->result;
      if (outcome.failed) QF_DEBUG(kTarget, "host switch session ended", {{"route", route}});
      // A session that armed restored (or owes) every key itself; one that
      // failed may not have reached the keys an earlier session left.
      if (record->owed && outcome.failed)
        outcome.plan = outcome.plan ? wider(std::move(*outcome.plan), std::move(*record->owed)) : std::move(record->owed);
      // A session kept through its keyboard's absence speaks for its link
      // until the inventory lists the keyboard again.
      const bool listed = linked(record->link);
      const bool away = !listed && !stopping_ && record->away;
      const bool is_linked = listed || away;
      if (outcome.plan) {
        records_.emplace_back(Restoring{record->link, std::move(outcome.plan), now + in_.timings.retry,
                                        record->session_id, is_linked && outcome.switch_requested, outcome.host});
      } else if (outcome.switch_requested && is_linked) {
        queue_transition(record->link, outcome.host, away);
      } else if (outcome.failed && is_linked) {
        records_.emplace_back(Backoff{record->link, now + in_.timings.retry});
      }
      return;
    }
    if (auto* finished = std::get_if<RestoreFinished>(&event)) {
      auto record = take_record<Restoring>(finished->session_id);
      if (!record) return;
      if (!finished->result) {
        QF_WARN(kTarget, "host switch restore task failed",
                {{"error", finished->result.error()}, {"route", record->link.keyboard_route.to_string()}});
        task_failed_ = true;
        return;
      }
      if (!*finished->result) {
        if (record->switch_after && linked(record->link)) queue_transition(record->link, record->host);
        return;
      }
      record->plan = std::move(*finished->result);
      const auto& keyboard = record->link.keyboard_route;
      record->due = gesture::session_state::retry_after_failure(offline(keyboard), in_.cache.resolve(keyboard).has_value(),
                                                                now, in_.timings.retry);
      if (!record->due)
        QF_DEBUG(kTarget, "host switch control restoration waits for the keyboard to come back",
                 {{"route", keyboard.to_string()}});
      records_.emplace_back(std::move(*record));
      return;
    }
    const auto& transition = std::get<TransitionFinished>(event);
    if (transition.failure) {
      QF_WARN(kTarget, "host transition task failed", {{"error", *transition.failure}});
      task_failed_ = true;
    }
    pending_ = std::monostate{};
  }

  std::uint8_t give_up() {
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(in_.timings.stop_restore_budget);
    for (const auto& record : records_) {
      const char* what = std::holds_alternative<Running>(record) ? "the host switch session's end"
                                                                  : "pending host switch control restoration";
      QF_WARN(kTarget, "host-switch watcher gave up waiting before stopping — the keyboard may keep diverted keys",
              {{"waiting_for", what}, {"route", link_of(record).keyboard_route.to_string()}, {"budget", budget.count()}});
    }
    if (std::holds_alternative<InFlight>(pending_))
      QF_WARN(kTarget, "host-switch watcher gave up waiting before stopping — the keyboard may keep diverted keys",
              {{"waiting_for", "the host transition"}, {"budget", budget.count()}});
    return 1;
  }

  HostSwitchInputs in_;
  rt::WatchReceiver<ReceiverClaims> claims_;
  rt::WatchReceiver<std::uint64_t> cache_changes_;
  std::optional<EventSender> events_tx_;
  std::optional<rt::MpscReceiver<HostSwitchEvent>> events_rx_;
  Executor exec_;
  std::vector<LinkRecord> records_;
  PendingTransition pending_;
  observable::Observable inventory_;
  observable::Observable::Receiver inventory_rx_;
  bool inventory_open_ = true;
  // A published link waits for its keyboard to come back.
  bool keyboard_awaited_ = false;
  std::uint64_t session_counter_ = 0;
  bool stopping_ = false;
  bool task_failed_ = false;
  Clock::time_point give_up_at_{};
};

}  // namespace

asio::awaitable<void> host_transition(HostSwitchLink link, std::uint8_t host, rt::WatchReceiver<HostSwitchLinks> links,
                                      device::receiver_access::ReceiverAccess access, hid::device_io::DeviceIoGate gate,
                                      std::shared_ptr<device::channel::route::ChannelPool> pool,
                                      HostSwitchWatcherTimings timings, bool unlisted) {
  // Held until the keyboard has left (or the wait ends): no shared holder
  // touches a receiver meanwhile.
  const auto exclusive = co_await access.exclusive(device::receiver_access::kHostTransitionClaim);
  if (gate.is_suspended()) co_return;
  {
    const HostSwitchLinks current = *links.borrow_and_update();
    if (contains(*current, link)) {
      unlisted = false;
    } else if (!unlisted || has_keyboard(*current, link.keyboard_route)) {
      co_return;
    }
  }
  const auto keyboard = link.keyboard_route.to_string();
  auto switched = co_await hs::switch_host(*pool, link.keyboard_route, link.target_routes, host, timings.session);
  if (!switched) {
    QF_DEBUG(kTarget, "keyboard host switch failed",
             {{"error", switched.error().to_string()}, {"route", keyboard}, {"host", host}});
    co_return;
  }
  if (!*switched) co_return;

  // A keyboard the links did not name yet may still be listed by the pass
  // its wake set off, which probed it before it left: its departure is then
  // the links naming it and no longer. A pass that finds it gone already
  // changes nothing, so that wait ends, quietly, after its own bound.
  bool named = !unlisted;
  const auto start = Clock::now();
  const auto deadline = start + timings.departure;
  const auto unnamed_deadline = std::min(deadline, start + timings.unlisted_departure);
  for (;;) {
    {
      const HostSwitchLinks current = *links.borrow_and_update();
      const bool present = has_keyboard(*current, link.keyboard_route);
      if (!present && named) break;
      named = named || present;
    }
    const auto until = named ? deadline : unnamed_deadline;
    auto turn = co_await rt::select_random(rt::at<departure_arm::kLinks>(rt::changed(links)),
                                           rt::at<departure_arm::kDeadline>(rt::deadline(until)));
    if (turn.index() == departure_arm::kDeadline) {
      if (named) QF_WARN(kTarget, "host transition departure was not observed", {{"route", keyboard}});
      break;
    }
    if (!std::get<departure_arm::kLinks>(turn)) break;
  }
}

asio::awaitable<std::uint8_t> watch_host_switch(HostSwitchInputs inputs, StopReceiver stop) {
  Watcher watcher(std::move(inputs));
  co_return co_await watcher.run(std::move(stop));
}

namespace {

asio::awaitable<WatcherExit> run_supervised(HostSwitchInputs inputs, StopReceiver stop) {
  const std::uint8_t result = co_await watch_host_switch(std::move(inputs), std::move(stop));
  co_return result == 0 ? WatcherExit::StoppedOnRequest : WatcherExit::EndedEarly;
}

}  // namespace

WatcherMain host_switch_main(HostSwitchInputs inputs) {
  return [in = std::move(inputs)](StopReceiver stop) mutable { return run_supervised(std::move(in), std::move(stop)); };
}

}  // namespace quillfen::agent_core::watchers::host_switch
