/*
 * Exercises PendingTable, which pairs incoming HID++ reports with the requests that await them,
 * first by direct calls and then through its coroutines. A request enters by registration and
 * leaves through a matching reply, a cancel or a passed deadline. The last two leave a parked
 * entry that counts the replies still owed and holds back later requests with the same header.
 * Many direct tests pass in a time point instead of sleeping. The deadline tests look at the
 * table's timerfd, and the acquire tests run coroutines on a Loop, some with TableClock in the
 * reader's role.
 */
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "hidpp/channel/pending.hpp"
#include "log/capture.hpp"
#include "hidpp/support.hpp"

namespace quillfen::hidpp::channel::pending {
namespace {

using namespace std::chrono_literals;
using testing::Loop;

// The first three bytes are the header: device index, feature index and function byte. The table
// admits requests by header; bytes after it are parameters.
HidppMessage msg(MessageKind kind, std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return HidppMessage::make(kind, v);
}
HidppMessage short_msg(std::initializer_list<std::uint8_t> b) { return msg(MessageKind::Short, b); }

// Accepts any report with this header.
ReplyMatcher header_matcher(Header h) {
  return [h](const HidppMessage& m) { return m.header() == h; };
}

// Both ends of one reply slot. The entry is moved into the table, while rx stays with the test to
// show what the slot received.
struct Built {
  InFlightRequest entry;
  ReplyReceiver rx;
};

// The matcher accepts any report with the request's own header. No deadline is passed here, so
// tests that need a particular one call make_entry themselves.
Built build(std::uint64_t id, const HidppMessage& request, bool idempotent = false) {
  auto [entry, rx] = make_entry(header_matcher(request.header()), id, request, idempotent);
  return {std::move(entry), std::move(rx)};
}

// Holds the table lock for this one call only and returns just the kind. A refused entry is
// discarded with the outcome, so a test that wants it back calls register_request itself. The
// caller supplies now, which lets a test step past a deadline without waiting.
RegisterOutcome::Kind register_at(PendingTable& table, Clock::time_point now, InFlightRequest entry) {
  auto held = table.lock();
  return table.register_request(held, now, std::move(entry)).kind;
}

using Kind = RegisterOutcome::Kind;

TEST(PendingTable, OneRequestPerHeaderInFlight) {
  PendingTable table;
  const auto now = Clock::now();
  auto a = build(1, short_msg({0xFF, 0x81, 0x02}));
  auto b = build(2, short_msg({0xFF, 0x81, 0x02, 0x01}));  // same header, other parameters
  auto c = build(3, short_msg({0xFF, 0x81, 0x03}));
  EXPECT_EQ(register_at(table, now, std::move(a.entry)), Kind::Registered);
  EXPECT_EQ(register_at(table, now, std::move(b.entry)), Kind::SameHeaderInFlight);
  EXPECT_EQ(register_at(table, now, std::move(c.entry)), Kind::Registered);
  // Requests a and c are in flight; the refused b was not added.
  EXPECT_EQ(table.in_flight_count(), 2u);

  // Even an idempotent identical request never shares an in-flight reply.
  auto d = build(4, short_msg({0xFF, 0x81, 0x02}), true);
  EXPECT_EQ(register_at(table, now, std::move(d.entry)), Kind::SameHeaderInFlight);
}

TEST(PendingTable, RefusalHandsTheEntryBackWithTheLatestParkedDeadline) {
  PendingTable table(1s);
  const auto request = short_msg({0x01, 0x05, 0x1A});
  auto a = build(1, request);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(a.entry)), Kind::Registered);
  table.cancel(1);
  const auto parked = table.parked();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].owed, 1u);

  auto b = build(2, request);
  auto held = table.lock();
  // One nanosecond before the deadline the parked entry still blocks, and the outcome names that
  // deadline as the time to try again. The entry comes back unharmed, so the same request can be
  // registered below without being rebuilt.
  auto out = table.register_request(held, parked[0].deadline - 1ns, std::move(b.entry));
  EXPECT_EQ(out.kind, Kind::WaitUntil);
  EXPECT_EQ(out.deadline, parked[0].deadline);
  ASSERT_TRUE(out.entry.has_value());
  EXPECT_EQ(out.entry->request_id, 2u);

  // At the deadline the parked entry is swept and the request admitted.
  EXPECT_EQ(table.register_request(held, parked[0].deadline, std::move(*out.entry)).kind, Kind::Registered);
}

TEST(PendingTable, IdempotentRequestTakesOverWhatAnIdenticalOneIsOwed) {
  PendingTable table(10s);
  const auto request = short_msg({0xFF, 0x02, 0x1A, 0x03});
  auto first = build(1, request, true);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(first.entry)), Kind::Registered);
  table.cancel(1);  // timed out: parked owing 1

  auto retry = build(2, request, true);
  // The header is parked for up to 10 s, which would hold back a different request. This one is
  // identical and idempotent, so it is admitted at once and takes the owed count of 1 along, which
  // empties the parked list.
  ASSERT_EQ(register_at(table, Clock::now(), std::move(retry.entry)), Kind::Registered);
  EXPECT_TRUE(table.parked().empty());

  // The first matching reply answers the retry and is not stale; its matcher
  // stays parked for the reply still owed.
  const auto reply = short_msg({0xFF, 0x02, 0x1A, 0x22, 0x01, 0x00});
  auto r1 = table.match_reply(reply);
  EXPECT_EQ(r1.matched, 2u);
  EXPECT_FALSE(r1.stale);
  ASSERT_EQ(table.parked().size(), 1u);
  EXPECT_EQ(table.parked()[0].owed, 1u);

  // The request went out twice, so two replies are accounted for: the first answered the retry,
  // and this one brings the owed count from 1 to 0 and removes the parked entry.
  auto r2 = table.match_reply(reply);
  EXPECT_FALSE(r2.matched.has_value());
  EXPECT_TRUE(r2.stale);
  EXPECT_TRUE(table.parked().empty());

  // The reply slot got the first reply.
  auto got = retry.rx.try_recv();
  ASSERT_TRUE(got.has_value());
  // The outer value says that the slot was filled, the inner one that it holds a reply and not the
  // notice of a passed deadline.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, reply);
}

TEST(PendingTable, OnlyIdenticalRequestsTakeOverParkedReplies) {
  // Each case differs from the parked request in one respect at most: the idempotent flag, the
  // fourth byte, or the message kind. All keep its header, so a request that may not take over has
  // to wait.
  struct Case {
    const char* what;
    HidppMessage retry;
    bool idempotent;
    Kind expected;
  };
  const auto parked_request = short_msg({0xFF, 0x02, 0x1A, 0x03});
  const std::vector<Case> cases = {
      {"identical, idempotent", parked_request, true, Kind::Registered},
      {"identical, not idempotent", parked_request, false, Kind::WaitUntil},
      {"other index byte", short_msg({0xFF, 0x02, 0x1A, 0x04}), true, Kind::WaitUntil},
      {"same bytes, long kind", msg(MessageKind::Long, {0xFF, 0x02, 0x1A, 0x03}), true, Kind::WaitUntil},
  };
  for (const auto& c : cases) {
    // A fresh table for each case, because a successful takeover empties the parked list that the
    // next case depends on.
    PendingTable table(10s);
    auto first = build(1, parked_request, true);
    ASSERT_EQ(register_at(table, Clock::now(), std::move(first.entry)), Kind::Registered);
    table.cancel(1);
    auto retry = build(2, c.retry, c.idempotent);
    EXPECT_EQ(register_at(table, Clock::now(), std::move(retry.entry)), c.expected) << c.what;
  }
}

TEST(PendingTable, ReplyGoesToTheOldestAcceptingInFlightRequestBeforeParkedOnes) {
  PendingTable table(10s);
  const auto now = Clock::now();
  // Accepts every report, so only the table's own order decides who gets it: requests in flight
  // first, oldest before newest, and parked entries last.
  const auto any = [](const HidppMessage&) { return true; };
  auto [parked_entry, parked_rx] = make_entry(any, 1, short_msg({0x01, 0x01, 0x01}), false);
  ASSERT_EQ(register_at(table, now, std::move(parked_entry)), Kind::Registered);
  table.cancel(1);
  auto [older, older_rx] = make_entry(any, 2, short_msg({0x02, 0x02, 0x02}), false);
  auto [newer, newer_rx] = make_entry(any, 3, short_msg({0x03, 0x03, 0x03}), false);
  ASSERT_EQ(register_at(table, now, std::move(older)), Kind::Registered);
  ASSERT_EQ(register_at(table, now, std::move(newer)), Kind::Registered);

  // Its header belongs to none of the requests, which shows that a reply is assigned by asking the
  // matchers and not by comparing headers.
  const auto report = short_msg({0x09, 0x09, 0x09});
  auto r = table.match_reply(report);
  EXPECT_EQ(r.matched, 2u);
  // The count is taken before the matched request leaves. It therefore reads 2, 1 and 0 over these
  // three reports, not 1, 0 and 0.
  EXPECT_EQ(r.pending_count, 2u);
  EXPECT_EQ(table.parked()[0].owed, 1u);  // the parked entry kept its count

  r = table.match_reply(report);
  EXPECT_EQ(r.matched, 3u);
  EXPECT_EQ(r.pending_count, 1u);

  r = table.match_reply(report);
  EXPECT_FALSE(r.matched);
  EXPECT_TRUE(r.stale);
  EXPECT_EQ(r.pending_count, 0u);
  EXPECT_TRUE(table.parked().empty());

  // The parked entry was owed a single reply and is gone by now, so the fourth report is neither
  // matched nor stale.
  r = table.match_reply(report);
  EXPECT_FALSE(r.matched);
  EXPECT_FALSE(r.stale);
}

// A report that comes before the request's own went out cannot answer it:
// it takes the path of a report nobody awaits (a parked entry, else none).
TEST(PendingTable, ARequestAwaitingItsWriteTakesNoReplyUntilMarkedWritten) {
  PendingTable table(10s);
  const auto request = short_msg({0x01, 0x02, 0x11});
  auto awaiting = build(1, request);
  awaiting.entry.awaiting_write = true;
  ASSERT_EQ(register_at(table, Clock::now(), std::move(awaiting.entry)), Kind::Registered);
  // An older request whose matcher takes the same report, already written.
  auto other = make_entry([](const HidppMessage& m) { return m.byte(0) == 0x01; }, 2, short_msg({0x01, 0x03, 0x11}),
                          false);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(other.first)), Kind::Registered);

  const auto report = short_msg({0x01, 0x02, 0x11, 0x7F});
  const auto early = table.match_reply(report);
  EXPECT_EQ(early.matched, 2u) << "the written request takes it, the awaiting one is passed over";
  EXPECT_EQ(awaiting.rx.try_recv().error(), rt::TryRecvError::Empty);
  // Only the unwritten request is left, and it is passed over again. With nothing parked the
  // report counts as neither matched nor stale, and the request stays in flight.
  const auto none = table.match_reply(report);
  EXPECT_FALSE(none.matched.has_value());
  EXPECT_FALSE(none.stale);

  // True means that the request was still in flight and can now be answered. After the reply it
  // has left the table, and the same call returns false.
  EXPECT_TRUE(table.mark_written(1));
  EXPECT_EQ(table.match_reply(report).matched, 1u);
  EXPECT_FALSE(table.mark_written(1)) << "no longer in flight";
  auto got = awaiting.rx.try_recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, report);
}

TEST(PendingTable, ExpiredParkedEntryStillSwallowsUntilTheNextRegistration) {
  PendingTable table(1ms);
  const auto request = short_msg({0xFF, 0x83, 0xB5});
  auto a = build(1, request);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(a.entry)), Kind::Registered);
  table.cancel(1);
  const auto deadline = table.parked().at(0).deadline;
  // match_reply takes no time point, so the deadline has to pass on the real clock. It still
  // swallows the report as stale: a reply does not sweep expired entries, and no clock runs here
  // to call expire().
  ASSERT_TRUE(testing::eventually([&] { return Clock::now() > deadline; }));
  EXPECT_TRUE(table.match_reply(request).stale);

  // A second one is swept by a registration on another header.
  auto b = build(2, request);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(b.entry)), Kind::Registered);
  table.cancel(2);
  const auto deadline2 = table.parked().at(0).deadline;
  auto c = build(3, short_msg({0xFF, 0x81, 0x00}));
  // Passing the deadline itself as the current time triggers the sweep without a wait, although
  // this request has a different header. The late report then finds nothing that would claim it.
  ASSERT_EQ(register_at(table, deadline2, std::move(c.entry)), Kind::Registered);
  EXPECT_TRUE(table.parked().empty());
  const auto late = table.match_reply(request);
  EXPECT_FALSE(late.stale);
  EXPECT_FALSE(late.matched);
}

TEST(PendingTable, CancelOfAnAnsweredRequestChangesNothingAndWakesNobody) {
  PendingTable table(10s);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto a = build(1, request);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(a.entry)), Kind::Registered);
  // The lambda confines the lock to adding the waiter, so that match_reply below is called without
  // the lock being held.
  rt::OneshotReceiver<std::monostate> waiter = [&] {
    auto held = table.lock();
    return table.add_waiter(held);
  }();
  EXPECT_EQ(table.match_reply(request).matched, 1u);
  // The matched reply woke the waiter.
  EXPECT_TRUE(waiter.try_recv().has_value());

  auto waiter2 = [&] {
    auto held = table.lock();
    return table.add_waiter(held);
  }();
  // The reply has already been delivered, so there is nothing to cancel. Parking here would block
  // the header for up to 10 s over a reply that has come, and waking waiter2 would be pointless
  // since no header became free.
  table.cancel(1);
  EXPECT_EQ(waiter2.try_recv().error(), rt::TryRecvError::Empty);
  EXPECT_TRUE(table.parked().empty());
  EXPECT_EQ(table.waiter_count(), 1u);
}

TEST(PendingTable, CancelParksOwingOneMoreAndClosesTheReplySlot) {
  PendingTable table(10s);
  const auto request = short_msg({0xFF, 0x02, 0x1A});
  auto a = build(1, request, true);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(a.entry)), Kind::Registered);
  table.cancel(1);
  auto b = build(2, request, true);  // takes over owed 1
  ASSERT_EQ(register_at(table, Clock::now(), std::move(b.entry)), Kind::Registered);
  table.cancel(2);
  ASSERT_EQ(table.parked().size(), 1u);
  // One reply is owed from the first request, carried over by the second, and one more for the
  // second itself: 1 + 1 = 2.
  EXPECT_EQ(table.parked()[0].owed, 2u);
  // A cancelled slot is closed without a value. An expired deadline, by contrast, fills the slot
  // with an empty result, as the deadline tests show.
  EXPECT_EQ(b.rx.try_recv().error(), rt::TryRecvError::Closed);
}

// Keeps a table's deadlines the way the channel's reader does.
class TableClock {
 public:
  explicit TableClock(std::shared_ptr<PendingTable> table)
      : table_(std::move(table)), stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this] { run(); }) {}
  // The write makes stop_ readable and so ends a poll that has no timeout. The descriptor is
  // closed only after the join, since the thread may still be polling it until then.
  ~TableClock() {
    const std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(stop_);
  }

 private:
  // A failed poll, for instance one interrupted by a signal, is simply repeated. The stop event is
  // checked before the timer, so a due timer cannot delay the end. The timer descriptor is not
  // read here: expire() has to quiet it, or the loop would spin.
  void run() {
    for (;;) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {table_->timer_fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents != 0) table_->expire(Clock::now());
    }
  }
  // Members are initialised in the order of declaration. The table and the stop descriptor must
  // come before thread_, because run() uses both as soon as the thread starts.
  std::shared_ptr<PendingTable> table_;
  int stop_;
  std::thread thread_;
};

// Whether `acquire` registered the entry (false: its deadline passed first).
asio::awaitable<bool> admitted(std::shared_ptr<PendingTable> table, InFlightRequest entry, ReplyReceiver rx) {
  // Only the yes or no is kept. A guard that acquire returns is destroyed here, so the request
  // does not stay in flight for the caller.
  co_return (co_await PendingTable::acquire(std::move(table), std::move(entry), std::move(rx))).has_value();
}

TEST(PendingDeadline, ExpiryParksTheLateRequestsAndWakesTheDueWaiters) {
  PendingTable table(10s);
  const auto now = Clock::now();
  // The deadline equals the time used for registration: it does not prevent the registration, and
  // expire(now) below counts it as passed.
  auto [late, late_rx] = make_entry(header_matcher({0x01, 0x02, 0x11}), 1, short_msg({0x01, 0x02, 0x11}), false, now);
  auto [later, later_rx] =
      make_entry(header_matcher({0x01, 0x02, 0x21}), 2, short_msg({0x01, 0x02, 0x21}), false, now + 1h);
  ASSERT_EQ(register_at(table, now, std::move(late)), Kind::Registered);
  ASSERT_EQ(register_at(table, now, std::move(later)), Kind::Registered);
  auto due = [&] {
    auto held = table.lock();
    return table.add_waiter(held, now);
  }();
  // This waiter's own time is an hour away, so only the departure of the late request can account
  // for its wake-up below.
  auto not_due = [&] {
    auto held = table.lock();
    return table.add_waiter(held, now + 1h);
  }();

  table.expire(now);
  auto ended = late_rx.try_recv();
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(ended->has_value()) << "the slot says the deadline passed";
  EXPECT_EQ(later_rx.try_recv().error(), rt::TryRecvError::Empty);
  // Request 2 has an hour left and stays. The late one moved to the parked list owing one reply,
  // just as if it had been cancelled.
  EXPECT_EQ(table.in_flight_count(), 1u);
  ASSERT_EQ(table.parked().size(), 1u);
  EXPECT_EQ(table.parked()[0].owed, 1u);
  // The departure woke every waiter, the one not yet due as well.
  EXPECT_TRUE(due.try_recv().has_value());
  EXPECT_TRUE(not_due.try_recv().has_value());

  // The late reply is swallowed as stale; the other request is still answered.
  EXPECT_TRUE(table.match_reply(short_msg({0x01, 0x02, 0x11})).stale);
  EXPECT_EQ(table.match_reply(short_msg({0x01, 0x02, 0x21})).matched, 2u);
}

TEST(PendingDeadline, TheTimerIsArmedForTheEarliestDeadline) {
  auto table = std::make_shared<PendingTable>(10s);
  // A poll with timeout 0 only asks whether the timer has fired. The descriptor is watched from
  // outside, the way the reader would do it.
  pollfd fd{table->timer_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 0) << "nothing to keep: the timer stays quiet";
  auto [entry, rx] = make_entry(header_matcher({0x01, 0x02, 0x11}), 1, short_msg({0x01, 0x02, 0x11}), false,
                                Clock::now() + 20ms);
  ASSERT_EQ(register_at(*table, Clock::now(), std::move(entry)), Kind::Registered);
  // The 5000 ms are an upper bound for a slow machine; the timer is due after about 20 ms.
  ASSERT_EQ(::poll(&fd, 1, 5000), 1);
  table->expire(Clock::now());
  EXPECT_FALSE(rx.try_recv()->has_value());
  EXPECT_EQ(::poll(&fd, 1, 0), 0) << "expired and nothing left: the timer is quiet again";
}

// Time left on the table's timer; zero when it is stopped.
Clock::duration timer_left(PendingTable& table) {
  // timerfd_gettime gives the time left relative to now however the timer was armed, so the result
  // compares directly with durations: a deadline 30 s ahead reads as slightly less than 30 s.
  itimerspec now{};
  EXPECT_EQ(::timerfd_gettime(table.timer_fd(), &now), 0);
  return std::chrono::seconds(now.it_value.tv_sec) + std::chrono::nanoseconds(now.it_value.tv_nsec);
}

// A request that leaves the table takes its deadline with it: the reader is
// not woken later for a request that is gone.
TEST(PendingDeadline, TheTimerFollowsTheRequestsThatAreLeft) {
  enum class Leaves { Answered, Cancelled };
  struct Case {
    const char* name;
    Leaves how;
    bool second;  // a later request stays in the table
  };
  for (const auto& c : {Case{"answered", Leaves::Answered, false}, Case{"cancelled", Leaves::Cancelled, false},
                        Case{"answered, another left", Leaves::Answered, true},
                        Case{"cancelled, another left", Leaves::Cancelled, true}}) {
    SCOPED_TRACE(c.name);
    PendingTable table(10s);
    const auto now = Clock::now();
    const auto request = short_msg({0x01, 0x02, 0x11});
    auto [entry, rx] = make_entry(header_matcher(request.header()), 1, request, false, now + 30s);
    ASSERT_EQ(register_at(table, now, std::move(entry)), Kind::Registered);
    const auto other = short_msg({0x01, 0x03, 0x11});
    // The two deadlines are far apart so that the timer tells which request it serves: up to 30 s
    // means the first, more than 30 s can only mean this one. Without c.second the entry is never
    // registered.
    auto [later, later_rx] = make_entry(header_matcher(other.header()), 2, other, false, now + 300s);
    if (c.second) {
      ASSERT_EQ(register_at(table, now, std::move(later)), Kind::Registered);
    }
    ASSERT_GT(timer_left(table), 0s);
    ASSERT_LE(timer_left(table), 30s);

    if (c.how == Leaves::Answered) {
      ASSERT_EQ(table.match_reply(request).matched, 1u);
    } else {
      table.cancel(1);
    }
    if (c.second) {
      EXPECT_GT(timer_left(table), 30s) << "moved to the request that is left";
    } else {
      // In the cancelled case a parked entry remains with a deadline of its own, 10 s away. It
      // does not run the timer by itself, because nobody is waiting for it.
      EXPECT_EQ(timer_left(table), 0s) << "nothing left to keep: stopped";
    }
  }
}

// The last stale reply that a parked entry was owed ends the wait of a
// request held back for it, so that wait's wake-up goes too.
TEST(PendingDeadline, TheLastOwedReplyStopsTheTimerOfTheWaitItEnds) {
  PendingTable table(10s);
  const auto request = short_msg({0xFF, 0x02, 0x1A});
  auto a = build(1, request);
  ASSERT_EQ(register_at(table, Clock::now(), std::move(a.entry)), Kind::Registered);
  table.cancel(1);  // parked, owed one reply
  auto waiter = [&] {
    auto held = table.lock();
    return table.add_waiter(held, Clock::now() + 10s);
  }();
  // Nothing is in flight, so the running timer can only belong to the waiter.
  ASSERT_GT(timer_left(table), 0s);
  EXPECT_TRUE(table.match_reply(request).stale);
  EXPECT_TRUE(waiter.try_recv().has_value());
  EXPECT_EQ(timer_left(table), 0s);
}

TEST(PendingDeadline, AStoppedClockEndsEveryRequestNowAndLater) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto [entry, rx] = make_entry(header_matcher(request.header()), 1, request, false, Clock::now() + 1h);
  ASSERT_EQ(register_at(*table, Clock::now(), std::move(entry)), Kind::Registered);
  // Ends the request at once with the same empty result as a passed deadline, although it had an
  // hour left.
  table->stop_clock();
  EXPECT_FALSE(rx.try_recv()->has_value());
  auto [next, next_rx] = make_entry(header_matcher({0x01, 0x01, 0x01}), 2, short_msg({0x01, 0x01, 0x01}), false,
                                    Clock::now() + 1h);
  // A request that arrives after the stop is refused without waiting, since its deadline would no
  // longer be watched. It leaves nothing in the table.
  auto acquired = loop.spawn(admitted(table, std::move(next), std::move(next_rx)));
  ASSERT_TRUE(testing::ready(acquired));
  EXPECT_FALSE(acquired.get());
  EXPECT_EQ(table->in_flight_count(), 0u);
}

// --- acquire, guards and waiting -------------------------------------------

asio::awaitable<std::uint64_t> acquire_and_wait(std::shared_ptr<PendingTable> table, std::uint64_t id,
                                                HidppMessage request, bool idempotent = false) {
  // The table and the request are taken by value, so the coroutine frame owns them for as long as
  // it is suspended. The result is 0 both when acquire gives no guard and when the wait ends
  // without a reply; the tests number their requests from 1, so 0 is free for that.
  auto b = build(id, request, idempotent);
  std::optional<PendingGuard> guard = co_await PendingTable::acquire(table, std::move(b.entry), std::move(b.rx));
  if (!guard) co_return 0;
  // The guard moves into the wait. If the coroutine is cancelled from here on, the guard is
  // destroyed with it and the request is parked, owing its reply.
  auto waited = co_await PendingGuard::wait_reply(std::move(*guard));
  co_return waited.reply ? id : 0;
}

TEST(PendingAcquire, SameHeaderWaitsForTheFirstReply) {
  log::ScopedCapture cap;
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto first = loop.spawn(acquire_and_wait(table, 1, request));
  // The first request must be in flight before the second starts; otherwise either of them could
  // be the one that waits.
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  auto second = loop.spawn(acquire_and_wait(table, 2, request));
  ASSERT_TRUE(testing::eventually([&] { return table->waiter_count() == 1; }));
  EXPECT_EQ(table->in_flight_count(), 1u);

  ASSERT_TRUE(testing::eventually([&] { return cap.count("hidpp request parked — same header in flight") == 1; }));
  const auto parked_log = cap.find("hidpp request parked — same header in flight", "hidpp::channel::pending");
  ASSERT_EQ(parked_log.size(), 1u);
  // The header bytes 0xFF, 0x81 and 0x02 are logged in decimal: 255, 129 and 2.
  EXPECT_EQ(log::to_text(*parked_log[0].field("dev")), "255");
  EXPECT_EQ(log::to_text(*parked_log[0].field("feat")), "129");
  EXPECT_EQ(log::to_text(*parked_log[0].field("func")), "2");

  EXPECT_EQ(table->match_reply(request).matched, 1u);
  ASSERT_TRUE(testing::ready(first));
  EXPECT_EQ(first.get(), 1u);
  // The first reply freed the header and woke the waiter, which registers on the loop's side a
  // little later. A reply sent before that would match nothing and be lost to it.
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  EXPECT_EQ(table->match_reply(request).matched, 2u);
  ASSERT_TRUE(testing::ready(second));
  EXPECT_EQ(second.get(), 2u);
  EXPECT_TRUE(table->parked().empty());
}

TEST(PendingAcquire, WaitsForParkedRepliesUntilTheLateReplyComes) {
  log::ScopedCapture cap;
  Loop loop;
  auto table = std::make_shared<PendingTable>(30s);  // far beyond the test's bounded waits
  const auto request = short_msg({0xFF, 0x81, 0x02});
  {
    auto a = build(1, request);
    ASSERT_EQ(register_at(*table, Clock::now(), std::move(a.entry)), Kind::Registered);
    table->cancel(1);
  }
  // No TableClock runs in this test, so nothing wakes the request when time passes. Only the late
  // reply can let it in.
  auto waiting = loop.spawn(acquire_and_wait(table, 2, request));
  ASSERT_TRUE(testing::eventually([&] { return table->waiter_count() == 1; }));
  EXPECT_TRUE(testing::eventually(
      [&] { return cap.count("hidpp request parked — replies with its header are still outstanding") == 1; }));

  // The late reply is stale, removes the parked entry and admits the waiter.
  EXPECT_TRUE(table->match_reply(request).stale);
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  EXPECT_EQ(table->match_reply(request).matched, 2u);
  ASSERT_TRUE(testing::ready(waiting));
  EXPECT_EQ(waiting.get(), 2u);
}

TEST(PendingAcquire, WaitsOutTheParkedDeadlineWhenNoLateReplyComes) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(150ms);
  // Needed here: without a thread that calls expire() when the timer fires, the waiting request
  // would not be woken at the parked deadline.
  TableClock clock(table);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  {
    auto a = build(1, request);
    ASSERT_EQ(register_at(*table, Clock::now(), std::move(a.entry)), Kind::Registered);
    table->cancel(1);
  }
  // Read before the second request starts, because the parked entry is swept when that request is
  // admitted.
  const auto deadline = table->parked().at(0).deadline;
  auto waiting = loop.spawn(acquire_and_wait(table, 2, request));
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  // Only the lower bound is checked: admission before the deadline would be wrong, while a late
  // one may just be a busy machine.
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_EQ(table->match_reply(request).matched, 2u);
  ASSERT_TRUE(testing::ready(waiting));
}

TEST(PendingAcquire, ARequestWhoseDeadlinePassesWhileItWaitsEndsAndLeavesNothing) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  TableClock clock(table);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto first = loop.spawn(acquire_and_wait(table, 1, request));
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  // The first request stays unanswered and keeps the header, so this one can only end by its own
  // deadline, 50 ms from now.
  auto [waiting, waiting_rx] = make_entry(header_matcher(request.header()), 2, request, false, Clock::now() + 50ms);
  auto acquired = loop.spawn(admitted(table, std::move(waiting), std::move(waiting_rx)));
  ASSERT_TRUE(testing::ready(acquired));
  EXPECT_FALSE(acquired.get());
  EXPECT_EQ(table->waiter_count(), 0u);
  EXPECT_EQ(table->in_flight_count(), 1u);
  // The waiting request was never registered, so no reply is owed and nothing may be parked. A
  // parked entry would hold back its header for no reason.
  EXPECT_TRUE(table->parked().empty());
  EXPECT_EQ(table->match_reply(request).matched, 1u);
  ASSERT_TRUE(testing::ready(first));
}

TEST(PendingAcquire, DroppedWhileAcquiringLeavesNothing) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto first = loop.spawn(acquire_and_wait(table, 1, request));
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  auto dropped = loop.spawn_cancellable(acquire_and_wait(table, 2, request));
  ASSERT_TRUE(testing::eventually([&] { return table->waiter_count() == 1; }));
  // Cancelled while it waits for the header and before it has a guard, so unlike a request in
  // flight it must not leave a parked entry.
  loop.cancel(dropped);
  ASSERT_TRUE(testing::ready(dropped.result));
  EXPECT_ANY_THROW(dropped.result.get());

  EXPECT_EQ(table->in_flight_count(), 1u);
  EXPECT_TRUE(table->parked().empty());
  EXPECT_EQ(table->match_reply(request).matched, 1u);
  ASSERT_TRUE(testing::ready(first));
  // Checked again once the first reply has freed the header: the dropped request must not be
  // admitted after the fact.
  EXPECT_TRUE(table->parked().empty());
  EXPECT_EQ(table->in_flight_count(), 0u);
}

TEST(PendingAcquire, DroppedWhileWaitingForTheReplyParksAndTheLateReplyIsStale) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  const auto request = short_msg({0xFF, 0x81, 0x02});
  auto dropped = loop.spawn_cancellable(acquire_and_wait(table, 1, request));
  ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; }));
  // The request is already registered, so its reply may still come. Dropping it therefore moves it
  // from in flight to parked, owing 1.
  loop.cancel(dropped);
  ASSERT_TRUE(testing::ready(dropped.result));
  EXPECT_ANY_THROW(dropped.result.get());
  ASSERT_EQ(table->parked().size(), 1u);
  EXPECT_EQ(table->parked()[0].owed, 1u);
  EXPECT_EQ(table->in_flight_count(), 0u);

  const auto late = table->match_reply(request);
  EXPECT_TRUE(late.stale);
  EXPECT_FALSE(late.matched);
  EXPECT_TRUE(table->parked().empty());
}

TEST(PendingAcquire, ManyWaitersOnOneHeaderAllGetThroughOneAtATime) {
  Loop loop;
  auto table = std::make_shared<PendingTable>(10s);
  const auto request = short_msg({0x01, 0x04, 0x1A});
  constexpr int kRequests = 8;
  std::vector<std::future<std::uint64_t>> results;
  for (int i = 1; i <= kRequests; ++i)
    results.push_back(loop.spawn(acquire_and_wait(table, static_cast<std::uint64_t>(i), request)));
  std::vector<std::uint64_t> answered;
  for (int i = 0; i < kRequests; ++i) {
    // Each round waits until a waiter has taken the freed header. The count must be exactly 1: the
    // others stay out until this request is answered.
    ASSERT_TRUE(testing::eventually([&] { return table->in_flight_count() == 1; })) << i;
    auto r = table->match_reply(request);
    ASSERT_TRUE(r.matched);
    answered.push_back(*r.matched);
  }
  for (auto& r : results) ASSERT_TRUE(testing::ready(r));
  // The order in which waiters are admitted is not part of the check. Sorted, the ids must read 1
  // to 8, so every request was answered once and none was lost.
  std::sort(answered.begin(), answered.end());
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(answered[static_cast<std::size_t>(i)], static_cast<std::uint64_t>(i + 1));
  EXPECT_EQ(table->in_flight_count(), 0u);
}

}  // namespace
}  // namespace quillfen::hidpp::channel::pending
