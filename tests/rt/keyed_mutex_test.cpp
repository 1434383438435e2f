#include "rt/keyed_mutex.hpp"

#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

namespace quillfen::rt {
namespace {

using test::drain;
using test::spawn;

asio::awaitable<void> take(KeyedMutexes keys, std::string key, bool& got) {
  auto mutex = keys.get(std::move(key));
  auto held = co_await mutex->lock();
  got = true;
}

// A user of a key arriving while another holds its mutex waits for it; other
// keys are not held up.
TEST(KeyedMutexes, UsersOfOneKeyShareItsMutexWhileAnyHoldsIt) {
  asio::io_context ctx;
  KeyedMutexes keys;
  auto a = keys.get("a");
  auto held = a->try_lock();
  ASSERT_TRUE(held);
  bool got = false;
  auto waiter = spawn(ctx.get_executor(), take(KeyedMutexes(keys), "a", got));
  drain(ctx);
  EXPECT_FALSE(got);
  EXPECT_TRUE(keys.get("b")->try_lock());
  held->unlock();
  drain(ctx);
  EXPECT_TRUE(got);
  EXPECT_TRUE(waiter.succeeded());
}

// Keys nobody holds any more leave the map; a held one stays.
TEST(KeyedMutexes, KeysNobodyHoldsDoNotStay) {
  KeyedMutexes keys;
  auto kept = keys.get("kept");
  for (int i = 0; i < 1000; ++i) {
    auto mutex = keys.get("made-up " + std::to_string(i));
    EXPECT_TRUE(keys.contains("made-up " + std::to_string(i)));
  }
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys.contains("kept"));
  EXPECT_FALSE(keys.contains("made-up 999"));
  EXPECT_EQ(keys.get("kept"), kept);
  kept.reset();
  EXPECT_EQ(keys.size(), 0u);
  EXPECT_FALSE(keys.contains("kept"));
}

}  // namespace
}  // namespace quillfen::rt
