#include "rt/oneshot.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quillfen::rt {
namespace {

using test::drain;
using test::spawn;

TEST(Oneshot, DeliversTheValueToAWaitingReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<std::string>();
  auto r = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  EXPECT_FALSE(r.done());
  EXPECT_TRUE(tx.send("reply"));
  drain(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::optional<std::string>("reply"));
}

TEST(Oneshot, DroppedSenderClosesTheReceiver) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  auto r = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  { auto gone = std::move(tx); }
  drain(ctx);
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
}

TEST(Oneshot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, TryRecvTellsEmptyValueAndClosed) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Empty));
  EXPECT_TRUE(tx.send(7));
  EXPECT_EQ(rx.try_recv(), 7);
  EXPECT_EQ(rx.try_recv(), std::unexpected(TryRecvError::Closed));
  EXPECT_FALSE(tx.send(8));  // one value only
}

TEST(Oneshot, CancelledRecvLeavesTheValueForTheNextOne) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  auto first = spawn(ctx.get_executor(), rx.recv());
  drain(ctx);
  // The value arrives and the wait is cancelled before it resumes.
  EXPECT_TRUE(tx.send(5));
  first.cancel();
  drain(ctx);
  EXPECT_TRUE(first.aborted());
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Oneshot, ValueDroppedWithTheReceiverIsDestroyed) {
  auto tracked = std::make_shared<int>(1);
  std::weak_ptr<int> watch = tracked;
  auto [tx, rx] = oneshot<std::shared_ptr<int>>();
  EXPECT_TRUE(tx.send(std::move(tracked)));
  { auto gone = std::move(rx); }
  EXPECT_TRUE(watch.expired());
}

TEST(Oneshot, SendFromAPlainThread) {
  asio::io_context ctx;
  auto [tx, rx] = oneshot<int>();
  auto r = spawn(ctx.get_executor(), rx.recv());
  std::thread sender([tx = std::move(tx)]() mutable { tx.send(42); });
  ctx.run();  // ends once the receiver has its value
  sender.join();
  ASSERT_TRUE(r.succeeded());
  EXPECT_EQ(r.value(), 42);
}

TEST(Oneshot, BlockingRecvOnAPlainThread) {
  auto [tx, rx] = oneshot<int>();
  std::optional<int> got;
  std::thread receiver([&got, rx = std::move(rx)]() mutable { got = rx.blocking_recv(); });
  tx.send(9);
  receiver.join();
  EXPECT_EQ(got, 9);

  auto [tx2, rx2] = oneshot<int>();
  std::thread closed([&got, rx = std::move(rx2)]() mutable { got = rx.blocking_recv(); });
  { auto gone = std::move(tx2); }
  closed.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Oneshot, BlockingRecvUntilADeadline) {
  using Clock = std::chrono::steady_clock;
  const auto far = Clock::now() + test::kGenerous;
  {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.blocking_recv_until(Clock::now() + std::chrono::milliseconds(5)),
              std::unexpected(RecvTimeoutError::Timeout));
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(3); });
    EXPECT_EQ(rx.blocking_recv_until(far), 3);
    sender.join();
  }
  {
    auto [tx, rx] = oneshot<int>();
    std::thread closer([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.blocking_recv_until(far), std::unexpected(RecvTimeoutError::Closed));
    closer.join();
  }
  EXPECT_LT(Clock::now(), far);
}

}  // namespace
}  // namespace quillfen::rt
