#include "rt/select.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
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
