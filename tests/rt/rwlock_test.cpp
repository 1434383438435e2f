/*
 * Exercises AsyncRwLock through its try_ calls, which answer at once, and its awaitable calls,
 * which can queue. The single-threaded tests spawn waits on an io_context and call drain between
 * steps, so the test itself fixes the order in which waits join the queue. Guards sit in optionals
 * or in a Task's value, and releasing one, or cancelling a wait, is what moves the queue on. The
 * last test gives up that control, runs strands on a thread pool and checks counters instead of an
 * exact order.
 */
#include "rt/rwlock.hpp"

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
#include <string>
#include <vector>

namespace quillfen::rt {
namespace {

using namespace std::chrono_literals;
using test::drain;
using test::spawn;

TEST(AsyncRwLock, ReadersShareAndExcludeWriters) {
  AsyncRwLock l;
  auto r1 = l.try_shared();
  auto r2 = l.try_shared();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(l.try_exclusive());
  r1.reset();
  // One reader is still inside, so dropping a single guard must not open the lock to a writer.
  EXPECT_FALSE(l.try_exclusive());
  r2.reset();
  auto w = l.try_exclusive();
  ASSERT_TRUE(w);
  EXPECT_FALSE(l.try_shared());
  EXPECT_FALSE(l.try_exclusive());
}

TEST(AsyncRwLock, WaitingWriterHoldsBackNewReaders) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto reader = l.try_shared();
  auto writer = spawn(ctx.get_executor(), l.exclusive());
  // spawn only schedules the coroutine. Without this drain the writer would not be queued yet and
  // the try_shared below would succeed.
  drain(ctx);
  EXPECT_FALSE(writer.done());
  EXPECT_FALSE(l.try_shared());  // a writer waits
  auto late_reader = spawn(ctx.get_executor(), l.shared());
  drain(ctx);
  EXPECT_FALSE(late_reader.done());
  reader.reset();
  drain(ctx);
  ASSERT_TRUE(writer.succeeded());
  EXPECT_FALSE(late_reader.done());
  writer.value().unlock();
  drain(ctx);
  EXPECT_TRUE(late_reader.succeeded());
}

// Behind a held writer, the queue is served in arrival order; consecutive
// readers are admitted together.
TEST(AsyncRwLock, QueueIsServedInArrivalOrder) {
  asio::io_context ctx;
  AsyncRwLock l;
  std::vector<std::string> log;
  auto held = l.try_exclusive();
  // A slot per task keeps each guard alive after its coroutine has ended, so the test decides when
  // it is released. Both vectors are sized up front and never grown, because the coroutines hold
  // references to their elements.
  std::vector<std::optional<AsyncRwLock::SharedGuard>> shared(5);
  std::vector<std::optional<AsyncRwLock::ExclusiveGuard>> excl(5);
  const std::string kinds = "WRRWR";
  std::vector<test::Task<void>> tasks;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The lambda captures nothing and takes everything as parameters: the closure dies at the end
    // of each iteration while its coroutine is still waiting, so captures would dangle.
    auto body = [](AsyncRwLock& lk, char kind, std::size_t id, std::vector<std::string>& lg,
                   std::optional<AsyncRwLock::SharedGuard>& s,
                   std::optional<AsyncRwLock::ExclusiveGuard>& e) -> asio::awaitable<void> {
      if (kind == 'R') {
        s.emplace(co_await lk.shared());
      } else {
        e.emplace(co_await lk.exclusive());
      }
      lg.push_back(std::string(1, kind) + std::to_string(id));
    };
    tasks.push_back(spawn(ctx.get_executor(), body(l, kinds[i], i, log, shared[i], excl[i])));
    // Draining after each spawn queues task i before task i + 1 exists, which fixes the arrival
    // order as W0, R1, R2, W3, R4.
    drain(ctx);
  }
  EXPECT_TRUE(log.empty());
  held.reset();
  drain(ctx);
  EXPECT_EQ(log, (std::vector<std::string>{"W0"}));
  excl[0].reset();
  drain(ctx);
  // R4 is also a reader but stays out, because W3 arrived before it.
  EXPECT_EQ(log, (std::vector<std::string>{"W0", "R1", "R2"}));
  shared[1].reset();
  drain(ctx);
  EXPECT_EQ(log.size(), 3u);  // W3 waits for the last reader
  shared[2].reset();
  drain(ctx);
  EXPECT_EQ(log.back(), "W3");
  excl[3].reset();
  drain(ctx);
  EXPECT_EQ(log.back(), "R4");
  EXPECT_EQ(log.size(), 5u);
}

TEST(AsyncRwLock, CancelledWaitingWriterLetsReadersBehindItIn) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto reader = l.try_shared();
  auto writer = spawn(ctx.get_executor(), l.exclusive());
  drain(ctx);
  auto reader2 = spawn(ctx.get_executor(), l.shared());
  drain(ctx);
  EXPECT_FALSE(reader2.done());
  // The first reader keeps its guard throughout, so no release will move the queue; the
  // cancellation itself has to let reader2 in.
  writer.cancel();
  drain(ctx);
  EXPECT_TRUE(writer.aborted());
  EXPECT_TRUE(reader2.succeeded());
  EXPECT_TRUE(l.try_shared());  // nobody waits any more
}

TEST(AsyncRwLock, ExclusiveAccessHandedToACancelledWriterGoesOn) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto held = l.try_exclusive();
  auto w2 = spawn(ctx.get_executor(), l.exclusive());
  drain(ctx);
  auto r = spawn(ctx.get_executor(), l.shared());
  drain(ctx);
  held.reset();  // handed to w2 ...
  w2.cancel();   // ... cancelled before it resumes
  drain(ctx);
  EXPECT_TRUE(w2.aborted());
  ASSERT_TRUE(r.succeeded());
  // r's guard lives in its Task, so the lock is still shared here. Success after the unlock shows
  // that nothing of w2's grant was left behind.
  EXPECT_FALSE(l.try_exclusive());
  r.value().unlock();
  EXPECT_TRUE(l.try_exclusive());
}

TEST(AsyncRwLock, SharedAccessHandedToACancelledReaderIsReleased) {
  asio::io_context ctx;
  AsyncRwLock l;
  auto held = l.try_exclusive();
  auto r = spawn(ctx.get_executor(), l.shared());
  drain(ctx);
  auto w = spawn(ctx.get_executor(), l.exclusive());
  drain(ctx);
  held.reset();  // r admitted, w waits for it
  r.cancel();
  drain(ctx);
  EXPECT_TRUE(r.aborted());
  // The test releases nothing after held, so w can get in only if the access granted to r was
  // given back.
  EXPECT_TRUE(w.succeeded());
}

// Readers and writers on a pool with short timeouts: a writer is always
// alone, and at the end the lock is free.
TEST(AsyncRwLock, InvariantsHoldUnderContentionAndCancellation) {
  constexpr int kTasks = 8;
  constexpr int kRounds = 300;
  asio::thread_pool pool(4);
  AsyncRwLock l;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::vector<std::future<void>> done;
  for (int t = 0; t < kTasks; ++t) {
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&, t]() -> asio::awaitable<void> {
          for (int i = 0; i < kRounds; ++i) {
            auto limit = i % 4 == 0 ? 1us : 10ms;
            // Staggers the writers across tasks: task 0 writes in rounds 0, 3, 6 and task 1 in
            // rounds 2, 5, 8.
            if ((t + i) % 3 == 0) {
              auto g = co_await with_timeout(limit, l.exclusive());
              if (!g) continue;
              // fetch_add gives the count before the addition, so anything but 0 means another
              // writer is already inside.
              if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
              // Suspends with the guard held, giving other strands a chance to run and be caught
              // overlapping.
              co_await asio::post(asio::use_awaitable);
              if (readers.load() != 0) broken = true;
              // The count must drop before g is destroyed at the end of the iteration; otherwise
              // the next holder could see a stale writer and report a false breach.
              writers.fetch_sub(1);
            } else {
              auto g = co_await with_timeout(limit, l.shared());
              if (!g) continue;
              readers.fetch_add(1);
              co_await asio::post(asio::use_awaitable);
              if (writers.load() != 0) broken = true;
              readers.fetch_sub(1);
            }
          }
        },
        asio::use_future));
  }
  // The bounded wait turns a lost wake-up into a failure instead of a hang.
  for (auto& f : done) ASSERT_EQ(f.wait_for(test::kGenerous), std::future_status::ready);
  pool.join();
  EXPECT_FALSE(broken);
  EXPECT_TRUE(l.try_exclusive());
}

}  // namespace
}  // namespace quillfen::rt
