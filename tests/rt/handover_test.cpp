#include "rt/handover.hpp"

#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/oneshot.hpp"
#include "rt/support.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quillfen::rt {
namespace {

using test::drain;
using test::spawn;

// A wake-up granted inside a scope reaches its executor only when the scope
// ends, whichever primitive granted it.
TEST(Handover, WakeUpsGrantedInsideAScopeArePostedWhenItEnds) {
  struct Case {
    const char* what;
    std::function<void(asio::io_context&, std::function<void()>&, std::function<bool()>&)> arrange;
  };
  const Case cases[] = {
      {"oneshot send",
       [](asio::io_context& ctx, std::function<void()>& wake, std::function<bool()>& done) {
         auto [tx, rx] = oneshot<int>();
         auto r = spawn(ctx.get_executor(), [](OneshotReceiver<int> receiver) -> asio::awaitable<std::optional<int>> {
               co_return co_await receiver.recv();
             }(std::move(rx)));
         auto sender = std::make_shared<OneshotSender<int>>(std::move(tx));
         wake = [sender] { sender->send(7); };
         done = [r]() mutable { return r.succeeded() && r.value() == std::optional<int>(7); };
       }},
      {"mpsc send",
       [](asio::io_context& ctx, std::function<void()>& wake, std::function<bool()>& done) {
         auto [tx, rx] = mpsc<int>(4);
         auto r = spawn(ctx.get_executor(), [](MpscReceiver<int> receiver) -> asio::awaitable<std::optional<int>> {
               co_return co_await receiver.recv();
             }(std::move(rx)));
         auto sender = std::make_shared<MpscSender<int>>(std::move(tx));
         wake = [sender] { (void)sender->try_send(7); };
         done = [r]() mutable { return r.succeeded() && r.value() == std::optional<int>(7); };
       }},
      {"notify",
       [](asio::io_context& ctx, std::function<void()>& wake, std::function<bool()>& done) {
         auto n = std::make_shared<Notify>();
         auto r = spawn(ctx.get_executor(), [](std::shared_ptr<Notify> notify) -> asio::awaitable<bool> {
               co_await notify->notified();
               co_return true;
             }(n));
         wake = [n] { n->notify_one(); };
         done = [r]() mutable { return r.succeeded(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    std::function<void()> wake;
    std::function<bool()> done;
    c.arrange(ctx, wake, done);
    drain(ctx);
    ASSERT_FALSE(done());
    {
      HandoverScope scope;
      wake();
      drain(ctx);
      EXPECT_FALSE(done()) << "posted before the scope ended";
    }
    drain(ctx);
    EXPECT_TRUE(done());
  }
}

// The context of a waiter whose wake-up is still held back goes away first:
// the hand-over is dropped, never posted into the dead context.
TEST(Handover, AContextThatShutsDownBeforeTheHandOverTakesItBack) {
  auto [tx, rx] = oneshot<int>();
  {
    HandoverScope scope;
    {
      asio::io_context ctx;
      auto r = spawn(ctx.get_executor(), [](OneshotReceiver<int> receiver) -> asio::awaitable<std::optional<int>> {
        co_return co_await receiver.recv();
      }(std::move(rx)));
      drain(ctx);
      ASSERT_FALSE(r.done());
      EXPECT_TRUE(tx.send(1));
    }  // the context shuts down with the wake-up due
  }
  SUCCEED();
}

// A waiter enrolled with a context and nothing else: what a granted waiter
// is once its completion has run elsewhere and one last reference holds it.
struct Enrolled final : detail::Waiter {
  explicit Enrolled(asio::execution_context& ctx) { enrol(ctx); }
  void post_completion() override {}
  void abandon() noexcept override {}
};

// A context shuts down on its own thread while another thread lets go of
// the last references to its waiters (a granter whose completion already
// ran on the context's thread). The shutdown must never read a waiter that
// is being freed; the sanitizers see it when it does. Released in the order
// the shutdown walks them, the two threads meet on many of them.
TEST(Handover, AShutdownRacingTheLastReleaseOfItsWaiters) {
  constexpr int kWaiters = 2000;
  for (int round = 0; round < 100; ++round) {
    auto ctx = std::make_unique<asio::io_context>();
    std::vector<std::shared_ptr<Enrolled>> held;
    for (int i = 0; i < kWaiters; ++i) held.push_back(std::make_shared<Enrolled>(*ctx));
    std::atomic<int> ready{0};
    std::thread releaser([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      // The newest first, as the shutdown goes.
      while (!held.empty()) held.pop_back();
    });
    ready.fetch_add(1);
    while (ready.load() < 2) {
    }
    ctx.reset();
    releaser.join();
  }
}

}  // namespace
}  // namespace quillfen::rt
