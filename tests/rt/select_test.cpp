#include "rt/select.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

namespace quillfen::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::spawn;

TEST(SelectBiased, FirstReadyArmInListedOrderWinsAndOthersKeepTheirValues) {
  auto [tx1, rx1] = mpsc<int>(4);
  auto [tx2, rx2] = unbounded_mpsc<int>();
  auto [wtx, wrx] = watch<int>(0);
  ASSERT_TRUE(tx2.send(20));
  wtx.send(1);
  ASSERT_TRUE(tx1.try_send(10));
  auto first = test::run(select_biased(recv(rx1), recv(rx2), changed(wrx)));
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 10);
  auto second = test::run(select_biased(recv(rx1), recv(rx2), changed(wrx)));
  ASSERT_EQ(second.index(), 1u);
  EXPECT_EQ(std::get<1>(second), 20);
  auto third = test::run(select_biased(recv(rx1), recv(rx2), changed(wrx)));
  ASSERT_EQ(third.index(), 2u);
  EXPECT_TRUE(std::get<2>(third));
  EXPECT_FALSE(wrx.has_changed());
}

TEST(SelectBiased, WaitsForTheArmThatBecomesReadyAndLeavesTheOthersUntouched) {
  asio::io_context ctx;
  auto [tx1, rx1] = mpsc<int>(4);
  auto [otx, orx] = oneshot<int>();
  Notify n;
  auto s = spawn(ctx.get_executor(), select_biased(recv(rx1), recv(orx), notified(n)));
  drain(ctx);
  EXPECT_FALSE(s.done());
  ASSERT_TRUE(otx.send(3));
  drain(ctx);
  ASSERT_TRUE(s.succeeded());
  EXPECT_EQ(s.value().index(), 1u);
  EXPECT_EQ(std::get<1>(s.value()), 3);
  // The losing waits are gone: a value and a permit now stay for later.
  ASSERT_TRUE(tx1.try_send(1));
  n.notify_one();
  EXPECT_EQ(rx1.try_recv(), 1);
  EXPECT_TRUE(n.try_notified());
}

// Both arms become ready before the select resumes; the channel wins by
// order whichever wait finished first, and the notification is not lost:
// either its wait was cancelled before resuming (the permit goes back at
// once) or it completed and the arm hands the permit back.
TEST(SelectBiased, NotificationOfALosingArmIsNotLost) {
  for (bool notify_first : {false, true}) {
    asio::io_context ctx;
    auto [tx, rx] = mpsc<int>(4);
    Notify n;
    auto s = spawn(ctx.get_executor(), select_biased(recv(rx), notified(n)));
    drain(ctx);
    if (notify_first) n.notify_one();
    ASSERT_TRUE(tx.try_send(1));
    if (!notify_first) n.notify_one();
    drain(ctx);
    ASSERT_TRUE(s.succeeded()) << notify_first;
    EXPECT_EQ(s.value().index(), 0u) << notify_first;
    EXPECT_TRUE(n.try_notified()) << notify_first;
  }
}

TEST(SelectBiased, ClosedChannelsAndSendersAreResults) {
  auto [tx, rx] = mpsc<int>(1);
  auto [otx, orx] = oneshot<int>();
  auto [wtx, wrx] = watch<int>(0);
  { auto gone = std::move(tx); }
  { auto gone = std::move(otx); }
  { auto gone = std::move(wtx); }
  auto a = test::run(select_biased(recv(rx)));
  EXPECT_EQ(std::get<0>(a), std::nullopt);
  auto b = test::run(select_biased(recv(orx)));
  EXPECT_EQ(std::get<0>(b), std::nullopt);
  auto c = test::run(select_biased(changed(wrx)));
  EXPECT_FALSE(std::get<0>(c));
}

// A sender's closed arm wins once its receiver goes, not before.
TEST(SelectBiased, SenderClosedArm) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_mpsc<int>();
  auto [itx, irx] = mpsc<int>(1);
  auto s = spawn(ctx.get_executor(), select_biased(recv(irx), closed(tx)));
  drain(ctx);
  EXPECT_FALSE(s.done());
  { auto gone = std::move(rx); }
  drain(ctx);
  ASSERT_TRUE(s.succeeded());
  EXPECT_EQ(s.value().index(), 1u);
}

TEST(SelectBiased, DisabledArmsNeverWin) {
  auto [tx, rx] = mpsc<int>(1);
  auto [tx2, rx2] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  auto r = test::run(select_biased(when(false, recv(rx)), recv(rx2)));
  EXPECT_EQ(r.index(), 1u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_THROW(test::run(select_biased(when(false, recv(rx)), deadline(std::nullopt))), std::logic_error);
}

// Named arms: the check that keeps the names and the arms' order together,
// and a named arm that still behaves as the arm it names.
TEST(SelectBiased, NamedArmsMustStandWhereTheirNamesSay) {
  using Rx = select_arms::MpscRecv<int>;
  using select_arms::At;
  const auto placed = [](auto... arms) {
    return detail::arms_in_place<decltype(arms)...>(std::index_sequence_for<decltype(arms)...>{});
  };
  struct Case {
    const char* what;
    bool in_place, want;
  };
  const Case cases[] = {
      {"none named", placed(Rx{}, Rx{}), true},
      {"all in place", placed(At<0, Rx>{}, At<1, Rx>{}, At<2, Rx>{}), true},
      {"two swapped", placed(At<1, Rx>{}, At<0, Rx>{}), false},
      {"one left unnamed", placed(At<0, Rx>{}, Rx{}), false},
      {"a name skipped", placed(At<0, Rx>{}, At<2, Rx>{}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in_place, c.want) << c.what;

  auto [tx, rx] = mpsc<int>(1);
  auto [tx2, rx2] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx2.try_send(2));
  auto r = test::run(select_biased(at<0>(when(false, recv(rx))), at<1>(recv(rx2))));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), 2);
  EXPECT_EQ(rx.try_recv(), 1);
}

TEST(SelectBiased, DeadlineArm) {
  auto [tx, rx] = mpsc<int>(1);
  auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(test::run(select_biased(recv(rx), deadline(past))).index(), 1u);
  auto soon = std::chrono::steady_clock::now() + 1ms;
  EXPECT_EQ(test::run(select_biased(recv(rx), deadline(soon))).index(), 1u);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
}

TEST(SelectBiased, OperationArmKeepsAResultItDidNotDeliver) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(4);
  Notify n;
  auto arm = op([&n]() -> asio::awaitable<int> {
    co_await n.notified();
    co_return 5;
  });
  // The operation completes in the same turn as the channel; the channel
  // wins by order and the operation's result waits in the arm.
  auto s = spawn(ctx.get_executor(), select_biased(recv(rx), arm));
  drain(ctx);
  n.notify_one();
  ASSERT_TRUE(tx.try_send(1));
  drain(ctx);
  ASSERT_TRUE(s.succeeded());
  if (s.value().index() == 0) {
    auto again = test::run(select_biased(recv(rx), arm));
    ASSERT_EQ(again.index(), 1u);
    EXPECT_EQ(std::get<1>(again), 5);
  } else {
    EXPECT_EQ(std::get<1>(s.value()), 5);
    EXPECT_EQ(rx.try_recv(), 1);
  }
}

TEST(SelectBiased, OuterCancellationAbortsAndLosesNothing) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(1);
  Notify n;
  auto s = spawn(ctx.get_executor(), select_biased(recv(rx), notified(n)));
  drain(ctx);
  s.cancel();
  drain(ctx);
  EXPECT_TRUE(s.aborted());
  n.notify_one();
  EXPECT_TRUE(n.try_notified());
}

asio::awaitable<int> counted_wait(int& starts, Notify& n) {
  ++starts;
  co_await n.notified();
  co_return 7;
}

template <class Arm>
asio::awaitable<int> values_then_operation(Selector& sel, MpscReceiver<int>& rx, Arm arm) {
  int values = 0;
  for (;;) {
    auto turn = co_await sel.biased(recv(rx), arm);
    if (turn.index() == 1) co_return values * 10 + std::get<1>(turn);
    ++values;
  }
}

// A loop's selector keeps an operation arm running across the turns that
// other arms win: it starts once, and its result comes when it is done.
TEST(Selector, KeepsAnOperationRunningAcrossTurnsItLoses) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_mpsc<int>();
  Notify n;
  int starts = 0;
  auto arm = op([&] { return counted_wait(starts, n); });
  Selector sel;
  auto s = spawn(ctx.get_executor(), values_then_operation(sel, rx, arm));
  for (int i = 0; i < 5; ++i) {
    tx.send(i);
    drain(ctx);
  }
  EXPECT_FALSE(s.done());
  n.notify_one();
  drain(ctx);
  ASSERT_TRUE(s.succeeded());
  EXPECT_EQ(s.value(), 57);
  EXPECT_EQ(starts, 1);
}

struct SetOnExit {
  std::shared_ptr<bool> flag;
  ~SetOnExit() { *flag = true; }
};

asio::awaitable<int> wait_forever(std::shared_ptr<Notify> never, std::shared_ptr<bool> unwound) {
  SetOnExit on_exit{std::move(unwound)};
  co_await never->notified();
  co_return 1;
}

// Lets the operation start, takes the oneshot's value, then drops the
// operation arm or asks it to cancel.
template <class Arm>
asio::awaitable<bool> win_over_operation(bool ask, Arm arm, std::shared_ptr<bool> unwound) {
  auto [tx, rx] = oneshot<int>();
  auto exec = co_await asio::this_coro::executor;
  asio::post(exec, [tx = std::move(tx)]() mutable { tx.send(1); });
  auto turn = co_await select_biased(recv(rx), arm);
  if (turn.index() != 0) co_return false;
  if (!ask) co_return true;
  co_await arm.cancel();
  // The arm is still usable: its next poll has nothing, and throws nothing.
  co_return *unwound && !arm.poll().has_value();
}

// The last copy of a running operation arm cancels it; `cancel` waits until
// it has unwound.
TEST(Selector, OperationArmCancelsItsRunWhenDroppedOrAsked) {
  for (bool ask : {false, true}) {
    asio::io_context ctx;
    auto unwound = std::make_shared<bool>(false);
    auto never = std::make_shared<Notify>();
    auto s = spawn(ctx.get_executor(), win_over_operation(ask, op([never, unwound] { return wait_forever(never, unwound); }), unwound));
    drain(ctx);
    ASSERT_TRUE(s.succeeded()) << ask;
    EXPECT_TRUE(s.value()) << ask;
    EXPECT_TRUE(*unwound) << ask;
  }
}

asio::awaitable<bool> turns_with_deadlines(MpscReceiver<int>& rx, UnboundedSender<int>& tx) {
  using Clock = std::chrono::steady_clock;
  Selector sel;  // its timer goes before the context it runs on
  const auto far = Clock::now() + 1h;
  tx.send(1);
  auto a = co_await sel.biased(deadline(far), recv(rx));  // the value, the timer set far
  const auto soon = Clock::now() + 2ms;
  auto b = co_await sel.biased(deadline(soon), recv(rx));  // moved earlier
  const bool b_on_time = Clock::now() >= soon;
  auto c = co_await sel.biased(deadline(Clock::now() - 1s), recv(rx));  // already past
  // No deadline: only the value ends the turn, sent by a timer of the test.
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer later(exec, 5ms);
  later.async_wait([&tx](std::error_code) { tx.send(2); });
  auto d = co_await sel.biased(deadline(std::nullopt), recv(rx));
  co_return a.index() == 1 && b.index() == 0 && b_on_time && c.index() == 0 && d.index() == 1 &&
      std::get<1>(d) == 2;
}

// One selector, several turns: the deadline of each turn is the one that
// counts, earlier or later than the last, and a turn without one is woken
// only by its other arms.
TEST(Selector, EachTurnWaitsForItsOwnDeadline) {
  auto [tx, rx] = unbounded_mpsc<int>();
  EXPECT_TRUE(test::run(turns_with_deadlines(rx, tx)));
}

// Takes values, changes and permits until the channel closes; gives the
// values' sum.
asio::awaitable<long> take_all(MpscReceiver<int>& rx, WatchReceiver<int>& wrx, Notify& n,
                               std::atomic<int>& permits) {
  Selector sel;
  long sum = 0;
  bool watch_open = true;
  for (;;) {
    auto turn = co_await sel.random(recv(rx), when(watch_open, changed(wrx)), notified(n));
    if (turn.index() == 0) {
      if (!std::get<0>(turn)) co_return sum;
      sum += *std::get<0>(turn);
    } else if (turn.index() == 1) {
      watch_open = std::get<1>(turn);
    } else {
      permits.fetch_add(1);
    }
  }
}

// Values, watch changes and permits sent from another thread while a kept
// selector turns: every one is taken, none twice.
TEST(Selector, SourcesFedFromAnotherThreadLoseNothing) {
  constexpr int kValues = 20000;
  constexpr int kPermitEvery = 500;
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(3);
  auto [wtx, wrx] = watch<int>(0);
  Notify n;
  std::atomic<int> permits{0};
  auto s = spawn(ctx.get_executor(), take_all(rx, wrx, n, permits));
  std::thread producer([tx = std::move(tx), wtx = std::move(wtx), &n, &permits]() mutable {
    for (int i = 1; i <= kValues; ++i) {
      while (!tx.try_send(i)) std::this_thread::yield();
      if (i % 7 == 0) wtx.send(i);
      if (i % kPermitEvery == 0) {
        n.notify_one();
        // The next permit only once this one is taken, so none merge.
        while (permits.load() < i / kPermitEvery) std::this_thread::yield();
      }
    }
  });
  ctx.run();
  producer.join();
  ASSERT_TRUE(s.succeeded());
  EXPECT_EQ(s.value(), static_cast<long>(kValues) * (kValues + 1) / 2);
  EXPECT_EQ(permits.load(), kValues / kPermitEvery);
  EXPECT_FALSE(n.try_notified());
}

// With several arms always ready, a random start lets each of them win; a
// fixed order never does. 300 turns make a miss practically impossible
// (3 * (2/3)^300).
TEST(SelectRandom, NoReadyArmIsFavoured) {
  auto [tx0, rx0] = unbounded_mpsc<int>();
  auto [tx1, rx1] = unbounded_mpsc<int>();
  auto [tx2, rx2] = unbounded_mpsc<int>();
  auto refill = [&] {
    while (rx0.try_recv() || rx1.try_recv() || rx2.try_recv()) {
    }
    tx0.send(0);
    tx1.send(1);
    tx2.send(2);
  };
  int wins[3] = {0, 0, 0};
  int biased_wins[3] = {0, 0, 0};
  for (int i = 0; i < 300; ++i) {
    refill();
    ++wins[test::run(select_random(recv(rx0), recv(rx1), recv(rx2))).index()];
    refill();
    ++biased_wins[test::run(select_biased(recv(rx0), recv(rx1), recv(rx2))).index()];
  }
  for (int w : wins) EXPECT_GT(w, 0);
  EXPECT_EQ(biased_wins[0], 300);
}

}  // namespace
}  // namespace quillfen::rt
