/*
 * Checks with_timeout mostly by running it to completion through test::run, and step by step
 * through spawn where the test does the cancelling. Notify stands in for a slow operation, and a
 * permit sent afterwards shows whether a cancelled wait really left its queue.
 */
#include "rt/timeout.hpp"

#include "rt/notify.hpp"
#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace quillfen::rt {
namespace {

using namespace std::chrono_literals;

asio::awaitable<std::string> ready_value() { co_return "done"; }
asio::awaitable<int> failing() {
  throw std::runtime_error("boom");
  co_return 0;
}

TEST(WithTimeout, GivesTheResultOfAnOperationThatFinishes) {
  EXPECT_EQ(test::run(with_timeout(test::kGenerous, ready_value())), std::optional<std::string>("done"));
}

TEST(WithTimeout, GivesNoneAndCancelsTheOperationOnTimeout) {
  Notify n;
  EXPECT_FALSE(test::run(with_timeout(1ms, n.notified())));
  // The cancelled waiter left the queue: the permit is stored, not handed
  // to a dead waiter.
  n.notify_one();
  // Finds the stored permit at once; had a dead waiter taken it, this would time out and give
  // false.
  EXPECT_TRUE(test::run(with_timeout(test::kGenerous, n.notified())));
}

TEST(WithTimeout, VoidOperationGivesTrueWhenItFinishes) {
  Notify n;
  n.notify_one();
  EXPECT_TRUE(test::run(with_timeout(test::kGenerous, n.notified())));
}

TEST(WithTimeout, ExceptionsOfTheOperationPropagate) {
  EXPECT_THROW(test::run(with_timeout(test::kGenerous, failing())), std::runtime_error);
}

TEST(WithTimeout, OuterCancellationReachesTheOperation) {
  asio::io_context ctx;
  Notify n;
  auto t = test::spawn(ctx.get_executor(), with_timeout(test::kGenerous, n.notified()));
  test::drain(ctx);
  t.cancel();
  // run returns once no work is left, so a timer left pending would hold the test up for
  // kGenerous.
  ctx.run();
  EXPECT_TRUE(t.aborted());
  n.notify_one();  // stored: the cancelled waiter is gone
  EXPECT_TRUE(test::run(with_timeout(test::kGenerous, n.notified())));
}

}  // namespace
}  // namespace quillfen::rt
