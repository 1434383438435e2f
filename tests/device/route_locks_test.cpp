#include "device/route_locks.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace quillfen::device::route_locks {
namespace {

using core::hid::route::DeviceRoute;

DeviceRoute litra(std::string identity) {
  return DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, std::move(identity)}};
}

// One lock per route while anyone holds it; a route nobody holds any more
// leaves the registry, so routes a client makes up do not pile up.
TEST(RouteLocks, OneLockPerRouteWhileHeld) {
  RouteLocks locks;
  auto a = locks.lock_for(litra("one"));
  auto again = RouteLocks(locks).lock_for(litra("one"));
  EXPECT_FALSE(locks.tracks(litra("two")));
  auto b = locks.lock_for(litra("two"));
  EXPECT_EQ(a, again);
  EXPECT_NE(a, b);
  EXPECT_EQ(locks.size(), 2u);
  // Another registry's lock for the same route is apart.
  RouteLocks other;
  EXPECT_NE(other.lock_for(litra("one")), a);
  b.reset();
  EXPECT_FALSE(locks.tracks(litra("two")));
  a.reset();
  EXPECT_TRUE(locks.tracks(litra("one")));  // `again` still holds it
  again.reset();
  EXPECT_EQ(locks.size(), 0u);
}

// A whole state goes out before the next writer of the route starts; another
// route is not held up.
TEST(RouteLocks, WritersOfOneRouteDoNotInterleave) {
  asio::io_context io;
  RouteLocks locks;
  std::vector<std::string> sent;
  auto write_state = [&](DeviceRoute route, std::string who) -> asio::awaitable<void> {
    auto lock = locks.lock_for(route);
    auto held = co_await lock->lock();
    for (int i = 0; i < 3; ++i) {
      sent.push_back(who);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let others run
    }
  };
  asio::co_spawn(io, write_state(litra("one"), "reapply"), asio::detached);
  asio::co_spawn(io, write_state(litra("one"), "client"), asio::detached);
  asio::co_spawn(io, write_state(litra("two"), "other"), asio::detached);
  io.run();
  std::vector<std::string> one;
  for (const auto& s : sent) {
    if (s != "other") one.push_back(s);
  }
  EXPECT_EQ(one, (std::vector<std::string>{"reapply", "reapply", "reapply", "client", "client", "client"}));
  // The other route wrote while the first writer of "one" held its lock.
  ASSERT_EQ(sent.size(), 9u);
  const auto first_other = std::find(sent.begin(), sent.end(), "other");
  const auto last_reapply = std::find(sent.rbegin(), sent.rend(), "reapply").base() - 1;
  EXPECT_LT(first_other, last_reapply);
}

}  // namespace
}  // namespace quillfen::device::route_locks
