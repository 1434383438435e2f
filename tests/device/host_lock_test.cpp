/*
 * Exercises a per-node lock that processes and tasks share through a file in a given directory.
 * acquire_in tries for as long as its budget allows and ends as Acquired, Busy or Unusable.
 * may_proceed turns that into a go-ahead, which an Unusable lock still gets but a Busy one does
 * not. The file name is computed from the node id, so a test can hold the same file from outside.
 */
#include "device/host_lock.hpp"

#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kit/child.hpp"
#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"

namespace quillfen::device::host_lock {
namespace {

using namespace std::chrono_literals;
namespace tr = hid::transport;

constexpr std::string_view kNode = "DevPath(\"/sys/devices/x/0003:046D:C548.0001\")";

TEST(HostLock, NameIsStableAndDistinctFromLeases) {
  const auto name = tr::node_lock_key(kNode);
  EXPECT_EQ(name, tr::node_lock_key(std::string(kNode)));
  EXPECT_NE(name, tr::node_lock_key(std::string(kNode) + "x"));
  // The key for this node has 21 characters, and the lease name starts with all of them, which the
  // substr below relies on.
  EXPECT_EQ(name.size(), 21u);
  const auto lease = tr::lease_file_name(name, 1);
  EXPECT_EQ(lease.substr(0, 21), name);
  EXPECT_NE(lease, name);
}

TEST(HostLock, AnotherProcessHoldingItMakesItBusyThenFree) {
  kit::TempDir dir;
  // A child process takes the flock on the file that acquire_in will use. Waiting for "held" rules
  // out that the test gets there first.
  auto holder = kit::hold_flock(dir / tr::node_lock_key(kNode));
  ASSERT_TRUE(holder.wait_for_stdout("held"));

  log::ScopedCapture capture;
  asio::io_context io;
  auto busy = kit::run_awaitable(io, acquire_in(dir.path(), std::string(kNode), 60ms));
  EXPECT_TRUE(std::holds_alternative<Busy>(busy));
  EXPECT_FALSE(may_proceed(busy));
  auto past = capture.find("host lock still held past the budget", kTarget);
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(log::to_text(*past[0].field("name")), tr::node_lock_key(kNode));
  EXPECT_EQ(log::to_text(*past[0].field("budget")), "60ms");
  auto other = capture.find("another Quillfen process still holds this receiver's register phase", kTarget);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(log::to_text(*other[0].field("node")), kNode);

  // The kernel drops the flock once the child's descriptors are closed. Waiting for its exit first
  // makes a zero budget enough for the next attempt.
  holder.kill(SIGKILL);
  (void)holder.wait();
  auto got = kit::run_awaitable(io, acquire_in(dir.path(), std::string(kNode), 0ms));
  EXPECT_TRUE(std::holds_alternative<Acquired>(got));
}

TEST(HostLock, TwoTasksOfOneProcessSerialise) {
  kit::TempDir dir;
  asio::io_context io;
  auto first = kit::run_awaitable(io, acquire_in(dir.path(), std::string(kNode), 0ms));
  ASSERT_TRUE(std::holds_alternative<Acquired>(first));
  // Busy with a zero budget: exactly one attempt.
  auto second = kit::run_awaitable(io, acquire_in(dir.path(), std::string(kNode), 0ms));
  EXPECT_TRUE(std::holds_alternative<Busy>(second));
  // A waiter gets the lock once the holder drops its guard.
  auto guard = std::make_shared<std::optional<HostLockGuard>>(take_guard(std::move(first)));
  // The timer runs on the same io_context as the waiter, so the guard can be released at 50 ms
  // only if acquire_in yields between attempts.
  asio::steady_timer release(io, 50ms);
  release.async_wait([guard](auto) { guard->reset(); });
  auto third = kit::run_awaitable(io, acquire_in(dir.path(), std::string(kNode), 10s));
  EXPECT_TRUE(std::holds_alternative<Acquired>(third));
  // A different node never waits for this one.
  auto other = kit::run_awaitable(io, acquire_in(dir.path(), "other", 0ms));
  EXPECT_TRUE(std::holds_alternative<Acquired>(other));
}

TEST(HostLock, UnusableDirectoryEndsAtOnce) {
  kit::TempDir dir;
  kit::write_file(dir / "file", "x", 0600);
  log::ScopedCapture capture;
  asio::io_context io;
  // "file" is a regular file, so no directory can exist below it. The ten-minute budget would hang
  // the test if acquire_in kept retrying such an error.
  auto r = kit::run_awaitable(io, acquire_in(dir / "file/sub", std::string(kNode), 10min));
  EXPECT_TRUE(std::holds_alternative<Unusable>(r));
  EXPECT_TRUE(may_proceed(r));
  EXPECT_EQ(capture.count("host lock unusable", kTarget), 1u);
}

}  // namespace
}  // namespace quillfen::device::host_lock
