#include "rt/notify.hpp"

#include "rt/support.hpp"
#include "rt/timeout.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfen::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::spawn;

TEST(Notify, StoresAtMostOnePermit) {
  asio::io_context ctx;
  Notify n;
  n.notify_one();
  n.notify_one();
  auto first = spawn(ctx.get_executor(), n.notified());
  auto second = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  EXPECT_TRUE(first.succeeded());
  EXPECT_FALSE(second.done());
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(second.succeeded());
}

TEST(Notify, NotifyOneWakesWaitersInArrivalOrder) {
  asio::io_context ctx;
  Notify n;
  std::vector<int> order;
  std::vector<test::Task<void>> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.push_back(spawn(ctx.get_executor(), [](Notify& nn, std::vector<int>& o, int id) -> asio::awaitable<void> {
      co_await nn.notified();
      o.push_back(id);
    }(n, order, i)));
    drain(ctx);  // queue them one after the other
  }
  for (int i = 0; i < 4; ++i) {
    n.notify_one();
    drain(ctx);
    ASSERT_EQ(order.size(), static_cast<std::size_t>(i + 1));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(Notify, NotifyWaitersWakesCurrentWaitersAndStoresNothing) {
  asio::io_context ctx;
  Notify n;
  auto a = spawn(ctx.get_executor(), n.notified());
  auto b = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  n.notify_waiters();
  n.notify_waiters();  // nobody waits now: no permit may remain
  drain(ctx);
  EXPECT_TRUE(a.succeeded());
  EXPECT_TRUE(b.succeeded());
  auto late = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  EXPECT_FALSE(late.done());
  late.cancel();
  drain(ctx);
  EXPECT_TRUE(late.aborted());
}

TEST(Notify, CancelledQueuedWaiterLeavesTheQueue) {
  asio::io_context ctx;
  Notify n;
  auto a = spawn(ctx.get_executor(), n.notified());
  auto b = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  n.notify_one();
  drain(ctx);
  EXPECT_TRUE(b.succeeded());
}

TEST(Notify, PermitOfACancelledGrantGoesToTheNextWaiter) {
  asio::io_context ctx;
  Notify n;
  auto a = spawn(ctx.get_executor(), n.notified());
  auto b = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  // The wake-up is handed to `a`, whose cancellation arrives before it resumes.
  n.notify_one();
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  EXPECT_TRUE(b.succeeded());
}

TEST(Notify, PermitOfACancelledGrantIsStoredWhenNobodyElseWaits) {
  asio::io_context ctx;
  Notify n;
  auto a = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  n.notify_one();
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  auto b = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  EXPECT_TRUE(b.succeeded());
}

TEST(Notify, CancelledNotifyWaitersWakeUpStoresNoPermit) {
  asio::io_context ctx;
  Notify n;
  auto a = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  n.notify_waiters();
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  auto b = spawn(ctx.get_executor(), n.notified());
  drain(ctx);
  EXPECT_FALSE(b.done());
  b.cancel();
  drain(ctx);
}

// Both branches of a race are woken at once: the loser's permit must reach
// the other waiter of that Notify.
TEST(Notify, LosingBranchOfARaceHandsItsPermitOn) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  Notify a;
  Notify b;
  auto racer = spawn(ctx.get_executor(), [](Notify& x, Notify& y) -> asio::awaitable<std::size_t> {
    auto r = co_await (x.notified() || y.notified());
    co_return r.index();
  }(a, b));
  drain(ctx);
  auto other = spawn(ctx.get_executor(), b.notified());
  drain(ctx);
  a.notify_one();
  b.notify_one();
  drain(ctx);
  ASSERT_TRUE(racer.succeeded());
  EXPECT_EQ(racer.value(), 0u);
  EXPECT_TRUE(other.succeeded());
}

TEST(Notify, DestructionAbortsWaiters) {
  asio::io_context ctx;
  auto n = std::make_unique<Notify>();
  auto a = spawn(ctx.get_executor(), n->notified());
  drain(ctx);
  n.reset();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
}

// A context destroyed while a coroutine waits drops that coroutine (its
// frame is freed) and leaves the Notify usable.
TEST(Notify, ContextShutdownDropsItsWaiters) {
  Notify n;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, [](Notify& nn, std::shared_ptr<int> t) -> asio::awaitable<void> {
      co_await nn.notified();
      (void)t;
    }(n, std::move(token)), asio::detached);
    drain(ctx);
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  n.notify_one();  // nobody waits: stored
  EXPECT_TRUE(n.try_notified());
}

// Notifier threads take turns; each notify_one must be consumed by exactly
// one waiter, although waiters on a pool are cancelled by short timeouts all
// the time. A lost wake-up stalls the count; a duplicate one overshoots it.
TEST(Notify, EveryPermitIsConsumedOnceUnderContentionAndCancellation) {
  constexpr int kWaiters = 6;
  constexpr int kTotal = 3000;
  asio::thread_pool pool(4);
  Notify n;
  std::atomic<int> consumed{0};
  std::atomic<bool> stop{false};
  std::vector<std::future<void>> done;
  for (int w = 0; w < kWaiters; ++w) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [](Notify& nn, std::atomic<int>& c, std::atomic<bool>& st) -> asio::awaitable<void> {
          while (!st.load()) {
            if (co_await with_timeout(20us, nn.notified())) c.fetch_add(1);
          }
        }(n, consumed, stop),
        asio::use_future));
  }
  std::mutex turn;
  int issued = 0;
  bool stalled = false;
  auto notifier = [&] {
    for (;;) {
      std::lock_guard lock(turn);
      if (issued == kTotal || stalled) return;
      n.notify_one();
      ++issued;
      auto deadline = std::chrono::steady_clock::now() + test::kGenerous;
      while (consumed.load() < issued) {
        if (std::chrono::steady_clock::now() > deadline) {
          stalled = true;
          return;
        }
        std::this_thread::yield();
      }
      if (consumed.load() != issued) {
        stalled = true;
        return;
      }
    }
  };
  std::vector<std::thread> notifiers;
  for (int t = 0; t < 3; ++t) notifiers.emplace_back(notifier);
  for (auto& th : notifiers) th.join();
  stop = true;
  for (auto& f : done) ASSERT_EQ(f.wait_for(test::kGenerous), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(stalled);
  EXPECT_EQ(consumed.load(), kTotal);
}

}  // namespace
}  // namespace quillfen::rt
