/*
 * Checks named threads and the runtimes built on them: how a name is shortened for the kernel,
 * where an escaped exception ends up, and whether shutdown gets rid of waiting tasks without
 * hanging. Tests that keep a thread's handle join it before reading the plain locals it wrote. Log
 * tests set up ScopedCapture before starting the thread or runtime, so that the event cannot be
 * missed. Where there is nothing to join, the test polls until a deadline of kGenerous.
 */
#include "rt/thread.hpp"

#include "log/capture.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "rt/support.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace quillfen::rt {
namespace {

TEST(ThreadName, KernelNameIsCutToFifteenBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Linux allows 16 bytes for a thread name including the terminating zero, hence 15.
  // "quillfen-hook:" has 14 bytes, so in the first UTF-8 case byte 15 would be the lone lead byte
  // \xc3 and the cut falls back to 14. In the second, "e" is byte 15 and the cut already lies
  // between two characters.
  const Case cases[] = {
      {"quillfen-scroll", "quillfen-scroll"},           // exactly 15
      {"quillfen-binary-watch", "quillfen-binary"},     // longer
      {"short", "short"},
      {"", ""},
      {"quillfen-hook:\xc3\xa9x", "quillfen-hook:"},    // no half UTF-8 sequence
      {"quillfen-hook:e\xc3\xa9", "quillfen-hook:e"},
  };
  for (const Case& c : cases) EXPECT_EQ(kernel_thread_name(c.in), c.out) << c.in;
}

std::string kernel_name_of_this_thread() {
  // Zero-filled, so a failed lookup gives an empty name rather than garbage; 32 bytes is more than
  // the kernel's limit needs.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(SpawnThread, NamesTheThreadAndKeepsTheFullName) {
  std::string kernel;
  std::string full;
  auto t = spawn_thread("quillfen-pointer-context", [&] {
    kernel = kernel_name_of_this_thread();
    full = std::string(this_thread_name());
  });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name(), "quillfen-pointer-context");
  t->join();
  EXPECT_EQ(kernel, "quillfen-pointe");
  EXPECT_EQ(full, "quillfen-pointer-context");
}

TEST(SpawnThread, EscapedExceptionIsReportedAsAPanic) {
  log::ScopedCapture cap;
  {
    // The handle lives in its own block so that the thread has finished before the events are
    // read; otherwise the check would race with the report.
    auto t = spawn_thread("quillfen-buttons", [] { throw std::runtime_error("queue exploded"); });
    ASSERT_TRUE(t);
  }  // joined
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].target, "quillfen_agent::logging");
  EXPECT_NE(events[0].message.find("quillfen-buttons"), std::string::npos);
  EXPECT_NE(events[0].message.find("queue exploded"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(events[0].message.rfind("agent panicked: ", 0), 0u);
}

TEST(SpawnThread, ReleasingTheLastHandleOnItsOwnThreadDoesNotDeadlock) {
  // The closure needs the holder before the handle exists, so an empty Thread is shared first and
  // filled in after spawn_thread has returned.
  auto holder = std::make_shared<Thread>();
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};
  auto t = spawn_thread("quillfen-self", [&go, &finished, holder]() mutable {
    while (!go.load()) std::this_thread::yield();
    holder.reset();  // may be the last reference: destroys the Thread here
    finished = true;
  });
  ASSERT_TRUE(t);
  *holder = std::move(*t);
  // Dropped before go is set, so what remains is held by the thread's own closure. The Thread is
  // then destroyed on the thread it stands for, where a plain join would wait for itself.
  holder.reset();
  go = true;
  // The handle is gone, so the test cannot join; the deadline makes a deadlock show up as a
  // failure.
  auto deadline = std::chrono::steady_clock::now() + test::kGenerous;
  while (!finished.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(finished.load());
}

TEST(SpawnRuntimeThread, RunsMainOnItsOwnContextAndEndsWithIt) {
  // Nobody notifies this, so a runtime that waited for the leftover task would never let the join
  // below return.
  Notify never;
  std::atomic<bool> leftover_started{false};
  std::string name;
  auto t = spawn_runtime_thread("quillfen-inventory-watcher", [&]() -> asio::awaitable<void> {
    name = std::string(this_thread_name());
    auto ex = co_await asio::this_coro::executor;
    // A task main leaves behind: dropped with the context, not waited for.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      leftover_started = true;
      co_await never.notified();
    }, asio::detached);
    // Sends main to the back of the queue once, so the task spawned above gets to start before
    // main ends and the context goes away.
    co_await asio::post(ex, asio::use_awaitable);
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(name, "quillfen-inventory-watcher");
  EXPECT_TRUE(leftover_started.load());
}

TEST(SpawnRuntimeThread, ExceptionOfMainIsReportedAsAPanic) {
  log::ScopedCapture cap;
  auto t = spawn_runtime_thread("quillfen-light-receiver", []() -> asio::awaitable<void> {
    throw std::runtime_error("light worker failed");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call, before there was any awaitable to run.
    co_return;
  });
  ASSERT_TRUE(t);
  t->join();
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].message.find("light worker failed"), std::string::npos);
  EXPECT_NE(events[0].message.find("quillfen-light-receiver"), std::string::npos);
}

TEST(Runtime, BlockOnGivesResultsAndRethrows) {
  auto rt = Runtime::start(2);
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->thread_count(), 2u);
  EXPECT_EQ((*rt)->block_on([]() -> asio::awaitable<int> { co_return 7; }()), 7);
  // block_on hands the exception to its caller, whereas a task given to spawn has no caller
  // waiting and its exception goes to the log.
  EXPECT_THROW((*rt)->block_on([]() -> asio::awaitable<int> {
    throw std::runtime_error("nope");
    co_return 0;
  }()),
               std::runtime_error);
}

TEST(Runtime, TasksRunOnTheNamedWorkers) {
  auto rt = Runtime::start(3, "quillfen-test");
  ASSERT_TRUE(rt);
  std::mutex m;
  std::set<std::string> names;
  Notify done;
  constexpr int kTasks = 64;
  std::atomic<int> left{kTasks};
  for (int i = 0; i < kTasks; ++i) {
    (*rt)->spawn([](std::mutex& mm, std::set<std::string>& nn, std::atomic<int>& l,
                    Notify& d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(mm);
        nn.insert(std::string(this_thread_name()));
      }
      // fetch_sub gives the count before the subtraction, so just the last task sees 1 and
      // notifies. Each task inserts its name before counting down, which is why the loop below can
      // read the set without the mutex.
      if (l.fetch_sub(1) == 1) d.notify_one();
      co_return;
    }(m, names, left, done));
  }
  (*rt)->block_on(done.notified());
  // Which workers pick up tasks is up to scheduling, so only the prefix is checked, not how many
  // names there are.
  for (const auto& n : names) EXPECT_EQ(n.rfind("quillfen-test-", 0), 0u) << n;
}

TEST(Runtime, TaskExceptionIsReportedAndTheRuntimeKeepsGoing) {
  log::ScopedCapture cap;
  auto rt = Runtime::start(2);
  ASSERT_TRUE(rt);
  Notify reported;
  (*rt)->spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("task failed");
    co_return;
  }());
  // The panic is logged before the next task on the same context could see
  // it; wait for it through the capture (bounded).
  auto deadline = std::chrono::steady_clock::now() + test::kGenerous;
  while (cap.events().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_NE(cap.events()[0].message.find("task failed"), std::string::npos);
  EXPECT_EQ((*rt)->block_on([]() -> asio::awaitable<int> { co_return 1; }()), 1);
}

TEST(Runtime, ShutdownDropsPendingTasks) {
  auto rt = Runtime::start(2);
  ASSERT_TRUE(rt);
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  Notify never;
  (*rt)->spawn([](std::shared_ptr<int> f, Notify& n) -> asio::awaitable<void> {
    // The coroutine frame holds the only strong reference to the flag, so watch expires exactly
    // when the frame is destroyed, whether or not the task had started.
    co_await n.notified();
    (void)f;
  }(std::move(flag), never));
  // The arrow reaches the pointer inside rt, so this ends the runtime itself. It has to happen
  // while never is alive, since the task refers to it and never would be destroyed before rt.
  rt->reset();  // joins the workers and destroys the waiting task
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quillfen::rt
