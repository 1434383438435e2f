// The pending-request table of one channel: it pairs each request with the
// report that answers it.
//
// Rules, keyed by the request header (the first three message bytes):
//  - at most one request per header is in flight;
//  - a request that ends without its reply leaves its matcher parked for the
//    park duration (1 s), swallowing the late reply (counted as stale) and
//    holding back the next request with that header;
//  - an idempotent request identical to a parked entry takes over the
//    replies still owed to it instead of waiting;
//  - a request takes a reply only once its report is on its way to the
//    node: a report that comes before cannot be its answer, and goes on as
//    if the request were not in the table;
//  - every departure from the table wakes every refused request, which then
//    tries again (refusal and enlisting as a waiter happen under one lock,
//    so no wake-up is lost).
//
// The table also keeps its requests' deadlines, on a timer descriptor that
// the channel's reader polls (`timer_fd`, `expire`): a request's timeout
// then never depends on the executor that runs it, and costs no timer of
// its own.
//
// The table's mutex is the innermost lock of the program: inside it only
// table work happens (scans, byte comparisons, non-blocking one-shot sends).
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/unique_fd.hpp"
#include "hidpp/channel/pending/matcher.hpp"
#include "hidpp/message.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::hidpp::channel::pending {

using Clock = std::chrono::steady_clock;
using Header = std::array<std::uint8_t, 3>;

inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// What a reply slot carries: the reply, or word that the request's deadline
// passed first (its entry is then parked like a cancelled one).
struct DeadlinePassed {};
using SlotValue = std::expected<HidppMessage, DeadlinePassed>;

using ReplySender = rt::OneshotSender<SlotValue>;
using ReplyReceiver = rt::OneshotReceiver<SlotValue>;

struct InFlightRequest {
  ReplyMatcher matcher;
  std::uint64_t request_id = 0;
  // Further replies with this header still expected after this request's own.
  std::uint64_t owed = 0;
  ReplySender reply_tx;
  Header header{};
  HidppMessage request;
  bool idempotent = false;
  // When the whole request (admission included) gives up.
  Clock::time_point deadline = kNoDeadline;
  // Its report is not with the node yet (`mark_written` clears it): until
  // then no report is its reply.
  bool awaiting_write = false;
};

// A fresh entry (owed 0, header from the request's first three bytes) and
// the receiving half of its reply slot.
std::pair<InFlightRequest, ReplyReceiver> make_entry(ReplyMatcher matcher, std::uint64_t request_id,
                                                     const HidppMessage& request, bool idempotent,
                                                     Clock::time_point deadline = kNoDeadline);

struct ParkedReplies {
  Clock::time_point deadline;
  ReplyMatcher matcher;
  std::uint64_t owed = 1;
  HidppMessage request;
  Header header{};
};

struct RegisterOutcome {
  enum class Kind : std::uint8_t { Registered, SameHeaderInFlight, WaitUntil };
  Kind kind = Kind::Registered;
  // Handed back when refused.
  std::optional<InFlightRequest> entry;
  // WaitUntil: the latest deadline among the conflicting parked entries.
  Clock::time_point deadline{};
};

struct MatchResult {
  std::optional<std::uint64_t> matched;  // the request this report answered
  bool stale = false;                    // a parked entry swallowed it
  std::size_t pending_count = 0;         // in-flight entries before matching
};

// A match whose reply is still to be handed over: the request it answered
// has left the table, and only `slot` can reach it now.
struct Claim {
  MatchResult result;
  std::optional<ReplySender> slot;  // set when `result.matched`
};

// What a parked entry looks like from outside (tests, diagnostics).
struct ParkedInfo {
  Header header{};
  std::uint64_t owed = 0;
  Clock::time_point deadline{};
};

class PendingGuard;

// How a request's wait for its reply ended.
struct WaitedReply {
  std::optional<HidppMessage> reply;
  bool timed_out = false;  // no reply: the deadline passed (else the slot closed)
};

class PendingTable {
 public:
  // Throws std::system_error when no timer descriptor can be had.
  explicit PendingTable(std::chrono::nanoseconds park_duration = kDefaultParkDuration);
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;

  std::chrono::nanoseconds park_duration() const noexcept { return park_duration_; }

  // The table's lock, for `register_request`.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }

  // Admission, with the lock held by the caller. Wakes nobody, logs nothing.
  RegisterOutcome register_request(const std::unique_lock<std::mutex>& held, Clock::time_point now,
                                   InFlightRequest entry);

  // Enlists a waiter for the next departure, or for `wake_at` if that comes
  // first, with the lock held by the caller (the same hold that saw the
  // refusal).
  rt::OneshotReceiver<std::monostate> add_waiter(const std::unique_lock<std::mutex>& held,
                                                 Clock::time_point wake_at = kNoDeadline);

  // Readable once the earliest deadline of a request or a waiter has come;
  // whoever polls it calls `expire`.
  int timer_fd() const noexcept { return timer_.get(); }

  // Ends every in-flight request whose deadline is at or before `now` (it
  // is parked, owing one more reply, and its slot says so), wakes every
  // waiter due by then, and arms the timer for the next deadline.
  void expire(Clock::time_point now);

  // Nobody keeps the deadlines any more (the reader has failed): every
  // request ends as timed out, now and from now on.
  void stop_clock();

  // Moves the in-flight entry with this id to the parked list (owing one
  // more reply) and wakes the waiters; nothing when it is not in flight.
  void cancel(std::uint64_t request_id);

  // The request's report is being handed to the node: from now on it takes
  // its reply. False when it is no longer in flight.
  bool mark_written(std::uint64_t request_id);

  // Offers one incoming report: in-flight entries first (oldest first, those
  // still awaiting their write left out), then parked ones. The matched
  // request gets the report at once.
  MatchResult match_reply(const HidppMessage& report);
  // The same, but the matched request's reply slot is handed back unfilled,
  // so that the caller can tell others of the reply before the request
  // learns of it.
  Claim claim_reply(const HidppMessage& report);

  // Waits until the entry is registered; the guard cancels it when released.
  // None when the entry's deadline passed first.
  static asio::awaitable<std::optional<PendingGuard>> acquire(std::shared_ptr<PendingTable> table,
                                                              InFlightRequest entry, ReplyReceiver reply_rx);

  // Introspection.
  std::size_t in_flight_count();
  std::vector<ParkedInfo> parked();
  std::size_t waiter_count();

 private:
  struct Waiting {
    rt::OneshotSender<std::monostate> tx;
    Clock::time_point wake_at;
  };

  void wake_waiters();                       // lock held
  void arm(Clock::time_point deadline);      // lock held
  void rearm();                              // lock held: the timer follows what is left
  void park(InFlightRequest& entry, Clock::time_point now, std::uint64_t owed);  // lock held

  std::mutex mutex_;
  std::chrono::nanoseconds park_duration_;
  std::deque<InFlightRequest> in_flight_;
  std::vector<ParkedReplies> parked_;
  std::vector<Waiting> waiters_;
  core::UniqueFd timer_;
  // The timer is set no later than every deadline in the table.
  Clock::time_point armed_ = kNoDeadline;
  bool clock_stopped_ = false;
};

// A registered request. Releasing it, in whichever way, cancels its entry
// (which parks it unless its reply was already matched).
class PendingGuard {
 public:
  PendingGuard(std::shared_ptr<PendingTable> table, std::uint64_t request_id, ReplyReceiver reply_rx)
      : table_(std::move(table)), request_id_(request_id), reply_rx_(std::move(reply_rx)) {}
  PendingGuard(PendingGuard&& o) noexcept
      : table_(std::move(o.table_)), request_id_(o.request_id_), reply_rx_(std::move(o.reply_rx_)) {}
  PendingGuard& operator=(PendingGuard&&) = delete;
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() { release(); }

  std::uint64_t request_id() const noexcept { return request_id_; }

  // Cancels now (idempotent).
  void release() noexcept;

  // The reply, or why there is none; the entry has left the table either
  // way, so only a wait that is itself abandoned cancels it.
  static asio::awaitable<WaitedReply> wait_reply(PendingGuard guard);

 private:
  std::shared_ptr<PendingTable> table_;
  std::uint64_t request_id_;
  ReplyReceiver reply_rx_;
};

}  // namespace quillfen::hidpp::channel::pending
