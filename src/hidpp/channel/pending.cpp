/*
 * Pairs incoming reports with the requests waiting for them and remembers replies that abandoned
 * requests are still owed. A request enters through `acquire`, which registers it or sleeps as a
 * waiter and tries again; `mark_written` opens it to matching, and `claim_reply`, `expire` or
 * `cancel` takes it out. One that leaves unanswered is parked, and its header stays blocked until
 * the owed replies arrive or the park time ends, so that a late reply is not taken for the answer
 * to a newer request. One mutex guards the lists and the timer state, and a single timerfd serves
 * the earliest deadline.
 */
#include "hidpp/channel/pending.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <system_error>

#include "log/log.hpp"
#include "rt/handover.hpp"

namespace quillfen::hidpp::channel::pending {

namespace {

constexpr const char* kTarget = "hidpp::channel::pending";

bool identical(const ParkedReplies& parked, const InFlightRequest& entry) noexcept {
  // Same header, same kind, same significant bytes.
  return parked.header == entry.header && parked.request == entry.request;
}

}  // namespace

std::pair<InFlightRequest, ReplyReceiver> make_entry(ReplyMatcher matcher, std::uint64_t request_id,
                                                     const HidppMessage& request, bool idempotent,
                                                     Clock::time_point deadline) {
  auto [tx, rx] = rt::oneshot<SlotValue>();
  // The zero is the `owed` count, which `register_request` fills in when the entry takes over
  // parked replies.
  InFlightRequest entry{std::move(matcher), request_id, 0, std::move(tx), request.header(), request,
                        idempotent, deadline};
  return {std::move(entry), std::move(rx)};
}

PendingTable::PendingTable(std::chrono::nanoseconds park_duration) : park_duration_(park_duration) {
  // Non-blocking, because `expire` reads the timer even when it has not fired, as in the call from
  // `stop_clock`.
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!timer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

// Only ever moves the timer earlier; moving it later is the work of `rearm`. The mutex must be
// held.
void PendingTable::arm(Clock::time_point deadline) {
  if (deadline >= armed_) return;
  // The time is raised to at least one tick because an all-zero `it_value` would disarm the timer.
  // It is absolute, so a deadline already past fires at once.
  armed_ = deadline;
  // steady_clock is CLOCK_MONOTONIC here.
  const auto since = std::max(deadline.time_since_epoch(), Clock::duration(1));
  // Whole seconds and the remainder go in separate fields: 2.5 s gives `tv_sec` 2 and `tv_nsec`
  // 500000000.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(secs.count());
  spec.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Whenever entries leave the table (answered, dropped, expired) the timer
// moves to the next deadline left, or stops, so the reader is not woken for
// what is gone.
void PendingTable::rearm() {
  // Parked deadlines are not counted: an expired parked entry is swept at the next registration,
  // and a request blocked by one has a waiter whose `wake_at` covers it.
  Clock::time_point next = kNoDeadline;
  for (const auto& f : in_flight_) next = std::min(next, f.deadline);
  for (const auto& w : waiters_) next = std::min(next, w.wake_at);
  if (next == armed_) return;
  // Without this reset `arm` would refuse a later time: with `armed_` at 100 and `next` at 250 it
  // would return early and leave the timer at 100.
  armed_ = kNoDeadline;
  if (next != kNoDeadline) {
    arm(next);
    return;
  }
  const itimerspec stop{};
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &stop, nullptr);
}

// Moves the matcher out of `entry`, so the entry can match nothing afterwards. `owed` is the
// number of replies that may still arrive.
void PendingTable::park(InFlightRequest& entry, Clock::time_point now, std::uint64_t owed) {
  parked_.push_back(ParkedReplies{now + park_duration_, std::move(entry.matcher), owed, entry.request, entry.header});
}

// When refused, the entry goes back to the caller in the outcome, reply sender included, so the
// same request can be tried again. Once registered, the table owns it.
RegisterOutcome PendingTable::register_request(const std::unique_lock<std::mutex>& held,
                                               Clock::time_point now, InFlightRequest entry) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;

  // Sweep: an entry survives only while its deadline is strictly later.
  std::erase_if(parked_, [now](const ParkedReplies& p) { return p.deadline <= now; });

  for (const auto& f : in_flight_) {
    if (f.header == entry.header) {
      return {RegisterOutcome::Kind::SameHeaderInFlight, std::move(entry), {}};
    }
  }

  bool conflict = false;
  Clock::time_point latest{};
  for (const auto& p : parked_) {
    if (p.header != entry.header) continue;
    // A late reply to the same bytes serves an idempotent request as well as its own would, so
    // there is no need to wait.
    if (entry.idempotent && identical(p, entry)) continue;
    // The latest conflicting deadline counts, since all of them block: entries ending at 100 and
    // 140 give 140.
    if (!conflict || p.deadline > latest) latest = p.deadline;
    conflict = true;
  }
  if (conflict) return {RegisterOutcome::Kind::WaitUntil, std::move(entry), latest};

  // What is left with this header is identical and taken over by an
  // idempotent request.
  std::uint64_t owed = 0;
  std::erase_if(parked_, [&](const ParkedReplies& p) {
    if (p.header != entry.header) return false;
    owed += p.owed;
    return true;
  });
  // If one reply was owed, this request starts with 1. Should it expire too, it is parked with 2,
  // one for each request sent.
  entry.owed = owed;
  arm(entry.deadline);
  in_flight_.push_back(std::move(entry));
  return {RegisterOutcome::Kind::Registered, std::nullopt, {}};
}

rt::OneshotReceiver<std::monostate> PendingTable::add_waiter(const std::unique_lock<std::mutex>& held,
                                                             Clock::time_point wake_at) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
  auto [tx, rx] = rt::oneshot<std::monostate>();
  arm(wake_at);
  waiters_.push_back({std::move(tx), wake_at});
  return std::move(rx);
}

// Wakes every waiter, whatever its header; each tries to register again and queues anew if
// refused.
void PendingTable::wake_waiters() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) {
    if (!w.tx.is_closed()) w.tx.send(std::monostate{});
  }
  // The senders of dropped requests go here too.
}

void PendingTable::expire(Clock::time_point now) {
  // Declared before the lock, so it is destroyed after the unlock.
  rt::HandoverScope handover;
  std::lock_guard lock(mutex_);
  std::uint64_t ticks = 0;
  // Reading clears the timer's readable state. Only an interrupted read is repeated; a timer that
  // has not fired fails with another error and ends the loop.
  while (::read(timer_.get(), &ticks, sizeof ticks) < 0 && errno == EINTR) {
  }
  bool departed = false;
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    InFlightRequest entry = std::move(*it);
    it = in_flight_.erase(it);
    // Takes the real time, not `now`: `stop_clock` passes `kNoDeadline`, and adding the park
    // duration to that would overflow. The one added is this request's own reply.
    park(entry, Clock::now(), entry.owed + 1);
    entry.reply_tx.send(std::unexpected(DeadlinePassed{}));
    departed = true;
  }
  std::erase_if(waiters_, [&](Waiting& w) {
    if (w.wake_at > now) return false;
    w.tx.send(std::monostate{});
    return true;
  });
  // Waiters held back by an expired request must now register against its parked entry, which has
  // a different deadline.
  if (departed) wake_waiters();
  // After the timer has fired `armed_` still holds the past deadline, and `arm` would refuse any
  // later one until this replaces it.
  rearm();
}

// The flag is set before the sweep, so a request arriving in between is refused by `acquire`,
// which reads it under the same lock. The inner block releases the mutex because `expire` locks it
// again.
void PendingTable::stop_clock() {
  {
    std::lock_guard lock(mutex_);
    clock_stopped_ = true;
  }
  expire(kNoDeadline);
}

void PendingTable::cancel(std::uint64_t request_id) {
  rt::HandoverScope handover;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [&](const InFlightRequest& f) { return f.request_id == request_id; });
  // An unknown id is normal: the request may have been answered or have expired just before.
  if (it == in_flight_.end()) return;
  InFlightRequest entry = std::move(*it);
  in_flight_.erase(it);
  park(entry, Clock::now(), entry.owed + 1);
  // A request still waiting on the slot sees it closed.
  { ReplySender dropped = std::move(entry.reply_tx); }
  wake_waiters();
  rearm();
}

// Until the flag is cleared `claim_reply` passes over the entry, so a report that came before the
// write is not taken for its reply. False means the entry has already left.
bool PendingTable::mark_written(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  for (auto& f : in_flight_) {
    if (f.request_id != request_id) continue;
    f.awaiting_write = false;
    return true;
  }
  return false;
}

// The claim is made under the lock, but the reply is sent after it has been released.
MatchResult PendingTable::match_reply(const HidppMessage& report) {
  Claim claim = claim_reply(report);
  if (claim.slot) claim.slot->send(report);  // false when the receiver is gone: nothing to do
  return claim.result;
}

Claim PendingTable::claim_reply(const HidppMessage& report) {
  // The woken waiters are posted after the unlock, so they never run into
  // this lock still held by the reader.
  rt::HandoverScope handover;
  std::lock_guard lock(mutex_);
  Claim claim;
  // Counted before any removal, so a matched request is included.
  claim.result.pending_count = in_flight_.size();

  // Requests in flight are tried before parked ones, so a report that fits both goes to the one
  // still waited for.
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (it->awaiting_write || !it->matcher(report)) continue;
    InFlightRequest entry = std::move(*it);
    in_flight_.erase(it);
    claim.slot.emplace(std::move(entry.reply_tx));
    // Its own reply has just arrived, so nothing is added here. With `owed` at 1, one more reply
    // is still to come and the header stays blocked for it.
    if (entry.owed > 0) park(entry, Clock::now(), entry.owed);
    wake_waiters();
    rearm();
    claim.result.matched = entry.request_id;
    return claim;
  }

  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!it->matcher(report)) continue;
    claim.result.stale = true;
    // The last owed reply frees the header before the parked deadline, so waiters can try at once.
    if (--it->owed == 0) {
      parked_.erase(it);
      wake_waiters();
      rearm();
    }
    return claim;
  }
  return claim;
}

asio::awaitable<std::optional<PendingGuard>> PendingTable::acquire(std::shared_ptr<PendingTable> table,
                                                                   InFlightRequest entry, ReplyReceiver reply_rx) {
  for (;;) {
    const auto now = Clock::now();
    std::optional<rt::OneshotReceiver<std::monostate>> waiter;
    RegisterOutcome outcome;
    {
      auto held = table->lock();
      // Repeated on each pass, so a waiter woken by its own deadline or by `stop_clock` ends here
      // with nothing.
      if (entry.deadline <= now || table->clock_stopped_) co_return std::nullopt;
      const std::uint64_t id = entry.request_id;
      outcome = table->register_request(held, now, std::move(entry));
      if (outcome.kind == RegisterOutcome::Kind::Registered) {
        // Unlocked before the guard is built, because releasing a guard calls `cancel`, which
        // takes this same mutex.
        held.unlock();
        co_return std::optional<PendingGuard>(std::in_place, std::move(table), id, std::move(reply_rx));
      }
      // Woken by the next departure, or at the parked entries' deadline, or
      // at the request's own, whichever comes first.
      const Clock::time_point wake_at = outcome.kind == RegisterOutcome::Kind::WaitUntil
                                            ? std::min(outcome.deadline, outcome.entry->deadline)
                                            : outcome.entry->deadline;
      // Added under the lock that saw the refusal; otherwise the entry in the way could leave in
      // between and its wake-up would be missed.
      waiter.emplace(table->add_waiter(held, wake_at));
    }
    entry = std::move(*outcome.entry);

    if (outcome.kind == RegisterOutcome::Kind::SameHeaderInFlight) {
      QF_TRACE(kTarget, "hidpp request parked — same header in flight",
               {{"dev", entry.header[0]}, {"feat", entry.header[1]}, {"func", entry.header[2]}});
    } else {
      QF_TRACE(kTarget, "hidpp request parked — replies with its header are still outstanding",
               {{"dev", entry.header[0]}, {"feat", entry.header[1]}, {"func", entry.header[2]}});
    }
    // The mutex is free by now, so the table can be used during the wait. Waking promises nothing,
    // so the loop checks everything again.
    co_await waiter->recv();
  }
}

std::size_t PendingTable::in_flight_count() {
  std::lock_guard lock(mutex_);
  return in_flight_.size();
}

std::vector<ParkedInfo> PendingTable::parked() {
  std::lock_guard lock(mutex_);
  std::vector<ParkedInfo> out;
  out.reserve(parked_.size());
  for (const auto& p : parked_) out.push_back({p.header, p.owed, p.deadline});
  return out;
}

std::size_t PendingTable::waiter_count() {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

void PendingGuard::release() noexcept {
  if (!table_) return;
  // Emptying `table_` first makes a second call do nothing.
  auto table = std::move(table_);
  table->cancel(request_id_);
}

asio::awaitable<WaitedReply> PendingGuard::wait_reply(PendingGuard guard) {
  std::optional<SlotValue> got = co_await guard.reply_rx_.recv();
  // Whatever ended the wait (a match, the deadline, a cancel) already took
  // the entry out of flight: there is nothing left to cancel.
  guard.table_.reset();
  // A closed slot, as `cancel` leaves it, gives the default result; an error sent by `expire` sets
  // the second field to tell a passed deadline apart.
  if (!got) co_return WaitedReply{};
  if (!*got) co_return WaitedReply{std::nullopt, true};
  co_return WaitedReply{std::move(**got), false};
}

}  // namespace quillfen::hidpp::channel::pending
