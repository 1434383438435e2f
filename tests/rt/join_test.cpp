#include "rt/join.hpp"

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

// Waits for `n`, then yields `v`; records when it unwound.
asio::awaitable<int> after(Notify& n, int v, int& unwound) {
  struct Mark {
    int& u;
    ~Mark() { ++u; }
  } mark{unwound};
  co_await n.notified();
  co_return v;
}

asio::awaitable<int> value(int v) { co_return v; }
asio::awaitable<int> throws() {
  throw std::runtime_error("boom");
  co_return 0;
}

int failed(std::size_t i, std::exception_ptr) { return -100 - static_cast<int>(i); }

TEST(JoinAll, ResultsInInputOrderWhateverTheFinishOrder) {
  asio::io_context ctx;
  Notify first, second, third;
  int unwound = 0;
  std::vector<asio::awaitable<int>> children;
  children.push_back(after(first, 1, unwound));
  children.push_back(after(second, 2, unwound));
  children.push_back(after(third, 3, unwound));
  auto t = test::spawn(ctx.get_executor(), join_all<int>(std::move(children), failed));
  test::drain(ctx);
  third.notify_one();
  test::drain(ctx);
  first.notify_one();
  test::drain(ctx);
  EXPECT_FALSE(t.done());
  second.notify_one();
  test::drain(ctx);
  ASSERT_TRUE(t.succeeded());
  EXPECT_EQ(t.value(), (std::vector<int>{1, 2, 3}));
}

TEST(JoinAll, ThrowingChildTakesTheFallbackAndOthersGoOn) {
  std::vector<asio::awaitable<int>> children;
  children.push_back(value(5));
  children.push_back(throws());
  children.push_back(value(7));
  EXPECT_EQ(test::run(join_all<int>(std::move(children), failed)), (std::vector<int>{5, -101, 7}));
}

TEST(JoinAll, EmptyJoinCompletesAtOnce) {
  EXPECT_TRUE(test::run(join_all<int>({}, failed)).empty());
}

TEST(JoinAll, CancellingCancelsEveryChildAndWaitsForThemToUnwind) {
  asio::io_context ctx;
  Notify a, b;
  int unwound = 0;
  std::vector<asio::awaitable<int>> children;
  children.push_back(after(a, 1, unwound));
  children.push_back(after(b, 2, unwound));
  auto t = test::spawn(ctx.get_executor(), join_all<int>(std::move(children), failed));
  test::drain(ctx);
  t.cancel();
  test::drain(ctx);
  ASSERT_TRUE(t.done());
  EXPECT_TRUE(t.aborted());
  EXPECT_EQ(unwound, 2);
}

}  // namespace
}  // namespace quillfen::rt
