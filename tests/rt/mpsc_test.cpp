#include "rt/mpsc.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace quillfen::rt {
namespace {

using test::drain;
using test::spawn;

TEST(Mpsc, ValuesArriveInOrder) {
  auto [tx, rx] = mpsc<int>(8);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.try_recv(), i);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
}

TEST(Mpsc, TrySendTellsFullFromClosed) {
  auto [tx, rx] = mpsc<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  EXPECT_EQ(tx.try_send(3), std::unexpected(TrySendError::Full));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_TRUE(tx.try_send(3));
  EXPECT_EQ(tx.try_send(4), std::unexpected(TrySendError::Full));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send(5), std::unexpected(TrySendError::Closed));
}

TEST(Mpsc, CloseRefusesSendsButKeepsQueuedValues) {
  auto [tx, rx] = mpsc<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  rx.close();
  EXPECT_EQ(tx.try_send(2), std::unexpected(TrySendError::Closed));
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST(Mpsc, UnboundedClosesWithTheLastSender) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_mpsc<int>();
  auto copy = tx;
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(copy.send(2));
  EXPECT_EQ(rx.try_recv(), 1);
  { auto gone = std::move(copy); }
  // The queued value still comes, then the end.
  EXPECT_EQ(test::run(rx.recv()), std::optional<int>(2));
  EXPECT_EQ(test::run(rx.recv()), std::nullopt);
}

TEST(Mpsc, UnboundedSendFailsWithoutReceiver) {
  auto [tx, rx] = unbounded_mpsc<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Mpsc, RecvWaitsAndEndsWhenTheSendersGo) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(1);
  auto r = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  EXPECT_FALSE(r.done());
  ASSERT_TRUE(tx.try_send(4));
  drain(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), 4);
  auto end = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  { auto gone = std::move(tx); }
  drain(ctx);
  ASSERT_TRUE(end.succeeded());
  EXPECT_EQ(end.value(), std::nullopt);
}

TEST(Mpsc, CancelledRecvLeavesTheValueQueued) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(1);
  auto r = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  ASSERT_TRUE(tx.try_send(4));
  r.cancel();
  drain(ctx);
  EXPECT_TRUE(r.aborted());
  EXPECT_EQ(rx.try_recv(), 4);
}

asio::awaitable<bool> send_and_record(MpscSender<int>& tx, int v) { co_return co_await tx.send(v); }

// Senders waiting for room are admitted in arrival order, and no try_send
// jumps the queue while they wait.
TEST(Mpsc, WaitingSendersGetRoomInArrivalOrder) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  std::vector<test::Task<bool>> senders;
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(spawn(ctx.get_executor(), send_and_record(tx, i)));
    drain(ctx);
  }
  std::vector<int> got;
  for (int i = 0; i <= 3; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v) << i;
    got.push_back(*v);
    if (i < 3) {
      EXPECT_EQ(tx.try_send(99), std::unexpected(TrySendError::Full));
    }
    drain(ctx);
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
  for (auto& s : senders) EXPECT_TRUE(s.succeeded() && s.value());
}

TEST(Mpsc, RoomHandedToACancelledSenderGoesToTheNext) {
  asio::io_context ctx;
  auto [tx, rx] = mpsc<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto a = spawn(ctx.get_executor(), send_and_record(tx, 1));
  drain(ctx);
  auto b = spawn(ctx.get_executor(), send_and_record(tx, 2));
  drain(ctx);
  EXPECT_EQ(rx.try_recv(), 0);  // room handed to a ...
  a.cancel();                   // ... which is cancelled before it resumes
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  ASSERT_TRUE(b.succeeded());
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  EXPECT_TRUE(tx.try_send(3));  // no room leaked either way
  EXPECT_EQ(tx.try_send(4), std::unexpected(TrySendError::Full));
}

TEST(Mpsc, DroppedReceiverFailsWaitingSendersAndDropsQueuedValues) {
  asio::io_context ctx;
  auto tracked = std::make_shared<int>(0);
  std::weak_ptr<int> watch = tracked;
  auto [tx, rx] = mpsc<std::shared_ptr<int>>(1);
  ASSERT_TRUE(tx.try_send(std::move(tracked)));
  auto s = spawn(ctx.get_executor(), tx.send(std::make_shared<int>(1)));
  drain(ctx);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
  drain(ctx);
  ASSERT_TRUE(s.succeeded());
  EXPECT_FALSE(s.value());
}

// A sender waiting for its receiver to go wakes on a drop or a close, on
// both sender kinds, and a receiver already gone completes the wait at once.
TEST(Mpsc, ClosedWaitEndsWithTheReceiver) {
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "closed" : "dropped");
    asio::io_context ctx;
    auto [tx, rx] = mpsc<int>(1);
    auto [utx, urx] = unbounded_mpsc<int>();
    auto bounded = spawn(ctx.get_executor(), tx.closed());
    auto unbounded = spawn(ctx.get_executor(), utx.closed());
    drain(ctx);
    EXPECT_FALSE(bounded.done());
    EXPECT_FALSE(unbounded.done());
    ASSERT_TRUE(tx.try_send(1));  // a value is not the receiver going
    drain(ctx);
    EXPECT_FALSE(bounded.done());
    if (by_close) {
      rx.close();
      urx.close();
    } else {
      { auto gone = std::move(rx); }
      { auto gone = std::move(urx); }
    }
    drain(ctx);
    EXPECT_TRUE(bounded.succeeded());
    EXPECT_TRUE(unbounded.succeeded());
    auto again = spawn(ctx.get_executor(), tx.closed());
    drain(ctx);
    EXPECT_TRUE(again.succeeded());
  }
}

TEST(Mpsc, CancelledClosedWaitLeavesNothingBehind) {
  asio::io_context ctx;
  auto [tx, rx] = unbounded_mpsc<int>();
  auto waiting = spawn(ctx.get_executor(), tx.closed());
  drain(ctx);
  waiting.cancel();
  drain(ctx);
  EXPECT_TRUE(waiting.aborted());
  { auto gone = std::move(rx); }
  drain(ctx);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Mpsc, BlockingRecvOnAPlainThread) {
  auto [tx, rx] = mpsc<int>(4);
  std::vector<int> got;
  std::thread worker([&got, rx = std::move(rx)]() mutable {
    while (auto v = rx.blocking_recv()) got.push_back(*v);
  });
  for (int i = 0; i < 3; ++i) {
    while (!tx.try_send(i)) std::this_thread::yield();
  }
  { auto gone = std::move(tx); }
  worker.join();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
}

// Every kind of send wakes a thread blocked in a receive, many times over:
// the wake-up goes out after the channel's lock is released, and none is
// lost on the way.
TEST(Mpsc, EverySendWakesABlockedThread) {
  enum class Send { Unbounded, Try, Waiting };
  for (const Send kind : {Send::Unbounded, Send::Try, Send::Waiting}) {
    SCOPED_TRACE(static_cast<int>(kind));
    constexpr int kValues = 200;
    auto [bounded_tx, bounded_rx] = mpsc<int>(1);
    auto [unbounded_tx, unbounded_rx] = unbounded_mpsc<int>();
    auto rx = kind == Send::Unbounded ? std::move(unbounded_rx) : std::move(bounded_rx);
    // Each value is answered before the next goes, so the receiver is
    // blocked, or about to be, at every send.
    auto [ack_tx, ack_rx] = unbounded_mpsc<int>();
    std::thread receiver([rx = std::move(rx), ack = std::move(ack_tx)]() mutable {
      while (auto v = rx.blocking_recv()) ack.send(*v);
    });
    asio::io_context ctx;
    for (int i = 0; i < kValues; ++i) {
      switch (kind) {
        case Send::Unbounded:
          ASSERT_TRUE(unbounded_tx.send(i));
          break;
        case Send::Try:
          ASSERT_TRUE(bounded_tx.try_send(i));
          break;
        case Send::Waiting: {
          auto sent = spawn(ctx.get_executor(), bounded_tx.send(i));
          drain(ctx);
          ASSERT_TRUE(sent.succeeded() && sent.value());
          break;
        }
      }
      ASSERT_EQ(ack_rx.blocking_recv(), i);
    }
    { auto gone = std::move(bounded_tx); }
    { auto gone = std::move(unbounded_tx); }
    receiver.join();
  }
}

// The deadline bounds the wait, and only the wait: an arrival or the end of
// the channel answers at once, long before a far deadline.
TEST(Mpsc, BlockingRecvUntilADeadline) {
  using Clock = std::chrono::steady_clock;
  auto [tx, rx] = mpsc<int>(4);
  EXPECT_EQ(rx.blocking_recv_until(Clock::now() + std::chrono::milliseconds(5)),
            std::unexpected(RecvTimeoutError::Timeout));

  // A deadline already past still takes what is queued.
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(rx.blocking_recv_until(Clock::now() - std::chrono::seconds(1)), 1);

  const auto far = Clock::now() + test::kGenerous;
  std::thread sender([tx]() mutable { EXPECT_TRUE(tx.try_send(2)); });
  EXPECT_EQ(rx.blocking_recv_until(far), 2);
  EXPECT_LT(Clock::now(), far);
  sender.join();

  std::thread closer([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  EXPECT_EQ(rx.blocking_recv_until(far), std::unexpected(RecvTimeoutError::Closed));
  EXPECT_LT(Clock::now(), far);
  closer.join();
}

// Plain-thread producers (try_send with retries) and coroutine producers
// (waiting send) share a small bounded channel; each producer's values
// arrive complete and in order.
TEST(Mpsc, ManyProducersKeepTheirOrder) {
  constexpr int kThreads = 3;
  constexpr int kCoroutines = 3;
  constexpr int kEach = 2000;
  asio::thread_pool pool(3);
  auto [tx, rx] = mpsc<std::pair<int, int>>(4);
  std::vector<std::thread> threads;
  for (int p = 0; p < kThreads; ++p) {
    threads.emplace_back([p, tx]() mutable {
      for (int i = 0; i < kEach; ++i) {
        while (tx.try_send({p, i}) == std::unexpected(TrySendError::Full)) std::this_thread::yield();
      }
    });
  }
  std::vector<std::future<void>> coros;
  for (int p = kThreads; p < kThreads + kCoroutines; ++p) {
    coros.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [](MpscSender<std::pair<int, int>> s, int id) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) co_await s.send({id, i});
        }(tx, p),
        asio::use_future));
  }
  { auto gone = std::move(tx); }
  std::vector<int> next(kThreads + kCoroutines, 0);
  bool ordered = true;
  int total = 0;
  while (auto v = rx.blocking_recv()) {
    if (v->second != next[static_cast<std::size_t>(v->first)]++) ordered = false;
    ++total;
  }
  for (auto& t : threads) t.join();
  for (auto& f : coros) ASSERT_EQ(f.wait_for(test::kGenerous), std::future_status::ready);
  pool.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(total, (kThreads + kCoroutines) * kEach);
}

}  // namespace
}  // namespace quillfen::rt
