/*
 * Pins down how a watch channel behaves: senders replace one current value, and a receiver learns
 * that there is something newer than what it last saw, not how many sends there were. Tests that
 * need a pending wait spawn changed() and drain before they send, close or cancel; the others call
 * the channel directly or through test::run. A sender or receiver is dropped early by moving it
 * into a short-lived local, because the bindings themselves last until the end of the test.
 */
#include "rt/watch.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quillfen::rt {
namespace {

using test::drain;
using test::spawn;

TEST(Watch, InitialValueCountsAsSeen) {
  auto [tx, rx] = watch<std::string>("start");
  EXPECT_EQ(*rx.borrow(), "start");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.version(), 0u);
}

TEST(Watch, ChangedWaitsForTheNextSendAndMarksItSeen) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto c = spawn(ctx.get_executor(), rx.changed());
  drain(ctx);
  EXPECT_FALSE(c.done());
  tx.send(1);
  drain(ctx);
  ASSERT_TRUE(c.succeeded());
  EXPECT_TRUE(c.value());
  EXPECT_EQ(*rx.borrow(), 1);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.version(), 1u);
}

TEST(Watch, SeveralSendsBeforeAWaitCountAsOneChange) {
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  tx.send(2);
  EXPECT_TRUE(test::run(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 2);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, SendIfModifiedPublishesOnlyOnChange) {
  auto [tx, rx] = watch<int>(5);
  // std::exchange stores v and gives back the old value, so the callback reports true only for a
  // real difference. Starting from 5, set(5) gives false and the version stays 0; set(6) gives
  // true and the version becomes 1.
  auto set = [&](int v) { return tx.send_if_modified([v](int& cur) { return std::exchange(cur, v) != v; }); };
  EXPECT_FALSE(set(5));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.version(), 0u);
  EXPECT_TRUE(set(6));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(tx.version(), 1u);
}

TEST(Watch, MarkSeenAndMarkChanged) {
  auto [tx, rx] = watch<int>(0);
  rx.mark_changed();
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();
  EXPECT_FALSE(rx.has_changed());
  tx.send(3);
  // No changed() or mark_seen() follows the send, so this read alone has to mark the value as
  // seen.
  EXPECT_EQ(*rx.borrow_and_update(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, ClosedOnlyWhenTheLastSenderGoes) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto c = spawn(ctx.get_executor(), rx.changed());
  drain(ctx);
  {
    auto second = tx;
    // The moved-from tx no longer counts as a sender, so the closing brace ends both real ones and
    // wakes the pending wait with false.
    auto gone = std::move(tx);
  }
  // both senders gone now
  drain(ctx);
  ASSERT_TRUE(c.succeeded());
  EXPECT_FALSE(c.value());
  EXPECT_TRUE(rx.is_closed());
}

TEST(Watch, CopyOfASenderKeepsItOpen) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto copy = tx;
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.is_closed());
  auto c = spawn(ctx.get_executor(), rx.changed());
  drain(ctx);
  EXPECT_FALSE(c.done());
  copy.send(1);
  drain(ctx);
  EXPECT_TRUE(c.succeeded() && c.value());
}

TEST(Watch, UnseenValueIsReportedBeforeTheClose) {
  auto [tx, rx] = watch<int>(0);
  tx.send(9);
  { auto gone = std::move(tx); }
  // The first wait still gives true for the unseen 9 and the second gives false. If the close were
  // reported first, a loop on changed() would miss the last value.
  EXPECT_TRUE(test::run(rx.changed()));
  EXPECT_EQ(*rx.borrow(), 9);
  EXPECT_FALSE(test::run(rx.changed()));
}

TEST(Watch, ReceiverCountFollowsCopiesSubscriptionsAndDrops) {
  auto [tx, rx] = watch<int>(0);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    auto copy = rx;
    auto sub = tx.subscribe();
    // Counts rx, copy and sub; the last two go at the end of the block.
    EXPECT_EQ(tx.receiver_count(), 3u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
  EXPECT_EQ(*tx.borrow(), 1);  // stored anyway for later subscribers
}

TEST(Watch, CopiesAndSubscribersStartFromTheRightVersion) {
  auto [tx, rx] = watch<int>(0);
  tx.send(1);
  auto copy = rx;  // has seen what rx has seen: not version 1
  EXPECT_TRUE(copy.has_changed());
  auto sub = tx.subscribe();  // has seen the current value
  EXPECT_FALSE(sub.has_changed());
}

TEST(Watch, CancelledWaitLosesNoChange) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto c = spawn(ctx.get_executor(), rx.changed());
  drain(ctx);
  tx.send(1);
  c.cancel();  // before the woken wait resumes
  drain(ctx);
  EXPECT_TRUE(c.aborted());
  // The aborted wait must leave the value unseen, or the 1 would never be reported to this
  // receiver.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_TRUE(test::run(rx.changed()));
}

TEST(Watch, EveryReceiverIsWoken) {
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  auto rx2 = tx.subscribe();
  auto a = spawn(ctx.get_executor(), rx.changed());
  auto b = spawn(ctx.get_executor(), rx2.changed());
  drain(ctx);
  tx.send_modify([](int& v) { ++v; });
  drain(ctx);
  EXPECT_TRUE(a.succeeded() && b.succeeded());
}

// A plain thread publishes an increasing sequence; the coroutine sees only
// increasing values and ends with the last one when the sender goes.
TEST(Watch, PublishingFromAPlainThread) {
  constexpr int kLast = 5000;
  asio::io_context ctx;
  auto [tx, rx] = watch<int>(0);
  bool increasing = true;
  int last = 0;
  // The closure is a temporary that is gone before the coroutine runs, so its state comes in as
  // reference parameters instead of captures.
  auto t = spawn(ctx.get_executor(), [](WatchReceiver<int>& r, bool& inc, int& l) -> asio::awaitable<void> {
    // Values may be skipped when several sends fall between two turns, but the loop ends only
    // after the last one has been seen and the sender is gone.
    while (co_await r.changed()) {
      int v = *r.borrow_and_update();
      // Also catches a repeat: l starts at 0, the initial value, which counts as seen and must not
      // be reported.
      if (v <= l) inc = false;
      l = v;
    }
  }(rx, increasing, last));
  // The sender moves into the thread's closure and dies with it, which closes the channel. If it
  // stayed in the test, the coroutine would wait for ever after 5000.
  std::thread publisher([tx = std::move(tx)]() mutable {
    for (int i = 1; i <= kLast; ++i) tx.send(i);
  });
  ctx.run();
  publisher.join();
  EXPECT_TRUE(t.succeeded());
  EXPECT_TRUE(increasing);
  EXPECT_EQ(last, kLast);
}

}  // namespace
}  // namespace quillfen::rt
