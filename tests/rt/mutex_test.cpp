#include "rt/mutex.hpp"

#include "rt/support.hpp"
#include "rt/timeout.hpp"

#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <vector>

namespace quillfen::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::spawn;

// Takes the lock and records `id`.
asio::awaitable<void> take_and_record(AsyncMutex& m, std::vector<int>& order, int id) {
  auto g = co_await m.lock();
  order.push_back(id);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::vector<test::Task<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(spawn(ctx.get_executor(), take_and_record(m, order, i)));
    drain(ctx);
  }
  EXPECT_TRUE(order.empty());
  held.reset();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, NobodyBargesPastAWaiterTheLockWasHandedTo) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  auto waiter = spawn(ctx.get_executor(), m.lock());
  drain(ctx);
  EXPECT_FALSE(m.try_lock());  // held
  held.reset();                // handed to the waiter, which has not run yet
  EXPECT_FALSE(m.try_lock());
  drain(ctx);
  ASSERT_TRUE(waiter.succeeded());
  EXPECT_FALSE(m.try_lock());
  waiter.value().unlock();
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, CancelledWaiterGivesUpItsPlace) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  auto a = spawn(ctx.get_executor(), take_and_record(m, order, 1));
  auto b = spawn(ctx.get_executor(), take_and_record(m, order, 2));
  drain(ctx);
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  held.reset();
  drain(ctx);
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LockHandedToACancelledWaiterGoesOn) {
  asio::io_context ctx;
  AsyncMutex m;
  std::vector<int> order;
  auto held = m.try_lock();
  auto a = spawn(ctx.get_executor(), take_and_record(m, order, 1));
  drain(ctx);
  auto b = spawn(ctx.get_executor(), take_and_record(m, order, 2));
  drain(ctx);
  held.reset();  // handed to a ...
  a.cancel();    // ... which is cancelled before it resumes
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  EXPECT_EQ(order, (std::vector<int>{2}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, LockHandedToACancelledLastWaiterIsFreed) {
  asio::io_context ctx;
  AsyncMutex m;
  auto held = m.try_lock();
  auto a = spawn(ctx.get_executor(), m.lock());
  drain(ctx);
  held.reset();
  a.cancel();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, DestructionAbortsWaitersAndLeavesGuardsValid) {
  asio::io_context ctx;
  auto m = std::make_unique<AsyncMutex>();
  auto held = m->try_lock();
  auto a = spawn(ctx.get_executor(), m->lock());
  drain(ctx);
  m.reset();
  drain(ctx);
  EXPECT_TRUE(a.aborted());
  held.reset();  // must not touch freed memory
}

// Coroutines on a pool take the lock with short timeouts (so some attempts
// are cancelled at every stage); the critical sections never overlap and the
// lock is free at the end.
TEST(AsyncMutex, ExclusiveUnderContentionAndCancellation) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  asio::thread_pool pool(4);
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long counter = 0;  // guarded by m
  std::atomic<long> entered{0};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto g = co_await with_timeout(i % 3 == 0 ? 1us : 10ms, m.lock());
            if (!g) continue;
            if (inside.fetch_add(1) != 0) overlap = true;
            co_await asio::post(asio::use_awaitable);  // hold it across a suspension
            ++counter;
            entered.fetch_add(1);
            inside.fetch_sub(1);
          }
        },
        asio::use_future));
  }
  for (auto& f : done) ASSERT_EQ(f.wait_for(test::kGenerous), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, entered.load());
  EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace quillfen::rt
