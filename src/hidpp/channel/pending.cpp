#include "hidpp/channel/pending.hpp"

#include <algorithm>
#include <cassert>

#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::hidpp::channel::pending {

namespace {

constexpr const char* kTarget = "hidpp::channel::pending";

bool identical(const ParkedReplies& parked, const InFlightRequest& entry) noexcept {
  // Same header, same kind, same significant bytes.
  return parked.header == entry.header && parked.request == entry.request;
}

}  // namespace

std::pair<InFlightRequest, ReplyReceiver> make_entry(ReplyMatcher matcher, std::uint64_t request_id,
                                                     const HidppMessage& request, bool idempotent) {
  auto [tx, rx] = rt::oneshot<HidppMessage>();
  InFlightRequest entry{std::move(matcher), request_id, 0, std::move(tx), request.header(), request,
                        idempotent};
  return {std::move(entry), std::move(rx)};
}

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
    if (entry.idempotent && identical(p, entry)) continue;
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
  entry.owed = owed;
  in_flight_.push_back(std::move(entry));
  return {RegisterOutcome::Kind::Registered, std::nullopt, {}};
}

rt::OneshotReceiver<std::monostate> PendingTable::add_waiter(const std::unique_lock<std::mutex>& held) {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
  auto [tx, rx] = rt::oneshot<std::monostate>();
  waiters_.push_back(std::move(tx));
  return std::move(rx);
}

void PendingTable::wake_waiters() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) {
    if (!w.is_closed()) w.send(std::monostate{});
  }
  // The senders of dropped requests go here too.
}

void PendingTable::cancel(std::uint64_t request_id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                         [&](const InFlightRequest& f) { return f.request_id == request_id; });
  if (it == in_flight_.end()) return;
  InFlightRequest entry = std::move(*it);
  in_flight_.erase(it);
  parked_.push_back(ParkedReplies{Clock::now() + park_duration_, std::move(entry.matcher), entry.owed + 1,
                                  entry.request, entry.header});
  // A request still waiting on the slot sees it closed.
  { ReplySender dropped = std::move(entry.reply_tx); }
  wake_waiters();
}

MatchResult PendingTable::match_reply(const HidppMessage& report) {
  std::lock_guard lock(mutex_);
  MatchResult result;
  result.pending_count = in_flight_.size();

  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it) {
    if (!it->matcher(report)) continue;
    InFlightRequest entry = std::move(*it);
    in_flight_.erase(it);
    entry.reply_tx.send(report);  // false when the receiver is gone: nothing to do
    if (entry.owed > 0) {
      parked_.push_back(ParkedReplies{Clock::now() + park_duration_, std::move(entry.matcher), entry.owed,
                                      entry.request, entry.header});
    }
    wake_waiters();
    result.matched = entry.request_id;
    return result;
  }

  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (!it->matcher(report)) continue;
    result.stale = true;
    if (--it->owed == 0) {
      parked_.erase(it);
      wake_waiters();
    }
    return result;
  }
  return result;
}

asio::awaitable<PendingGuard> PendingTable::acquire(std::shared_ptr<PendingTable> table,
                                                    InFlightRequest entry, ReplyReceiver reply_rx) {
  for (;;) {
    const auto now = Clock::now();
    std::optional<rt::OneshotReceiver<std::monostate>> waiter;
    RegisterOutcome outcome;
    {
      auto held = table->lock();
      const std::uint64_t id = entry.request_id;
      outcome = table->register_request(held, now, std::move(entry));
      if (outcome.kind == RegisterOutcome::Kind::Registered) {
        held.unlock();
        co_return PendingGuard(std::move(table), id, std::move(reply_rx));
      }
      waiter.emplace(table->add_waiter(held));
    }
    entry = std::move(*outcome.entry);

    if (outcome.kind == RegisterOutcome::Kind::SameHeaderInFlight) {
      QF_TRACE(kTarget, "hidpp request parked — same header in flight",
               {{"dev", entry.header[0]}, {"feat", entry.header[1]}, {"func", entry.header[2]}});
      co_await waiter->recv();
    } else {
      QF_TRACE(kTarget, "hidpp request parked — replies with its header are still outstanding",
               {{"dev", entry.header[0]}, {"feat", entry.header[1]}, {"func", entry.header[2]}});
      const auto wait = std::max(outcome.deadline - now, Clock::duration::zero());
      co_await rt::with_timeout(wait, waiter->recv());
    }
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
  auto table = std::move(table_);
  table->cancel(request_id_);
}

asio::awaitable<std::optional<HidppMessage>> PendingGuard::wait_reply(PendingGuard guard) {
  std::optional<HidppMessage> reply = co_await guard.reply_rx_.recv();
  guard.release();
  co_return reply;
}

}  // namespace quillfen::hidpp::channel::pending
