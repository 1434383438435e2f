// A node that stops taking reports, on the real NativeDevice: its writes are
// held inside the write call (as the kernel holds a hidraw write on a stalled
// endpoint) while the executor that awaits them keeps running.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>

#include "hid/bench.hpp"
#include "hid/transport/lock.hpp"
#include "hidpp/channel/internals.hpp"
#include "hidpp/protocol/v20.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
namespace emulator = kit::emulator;
using Clock = std::chrono::steady_clock;

std::size_t entries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}
std::size_t live_threads() { return entries("/proc/self/task"); }
std::size_t fd_count() { return entries("/proc/self/fd"); }

// Polls `pred` (bounded); for conditions no event announces, such as a
// thread that has ended.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Ticks every 5 ms on the executor it runs on and keeps the largest gap
// between two ticks.
struct Ticker {
  std::atomic<bool> stop{false};
  Clock::duration largest_gap{};
  int ticks = 0;

  asio::awaitable<void> run() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last = Clock::now();
    while (!stop) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
      const auto now = Clock::now();
      largest_gap = std::max(largest_gap, now - last);
      last = now;
      ++ticks;
    }
  }
};

struct Ended {
  std::optional<std::expected<hidpp::v20::Reply, hidpp::Error>> result;
  Clock::duration took{};
  int held_at_end = 0;  // writes still held in the node when it ended
};

class StalledNode : public ::testing::Test {
 protected:
  StalledNode() {
    node_ = &bench_.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    auto options = bench_.options();
    options.channel_timings.reply_timeout = 300ms;
    options.channel_timings.park_duration = 100ms;
    options.channel_timings.teardown_bound = 200ms;
    transport_ = std::make_shared<NativeTransport>(options);
    auto list = run_awaitable(ctx_, transport_->enumerate_hidpp_nodes());
    EXPECT_TRUE(list);
    info_ = *find_info(*list, *node_, 0xFF00, 0x0002);
  }

  ChannelPtr open() {
    auto opened = run_awaitable(ctx_, transport_->open_hidpp_channel(info_));
    EXPECT_TRUE(opened && *opened);
    return opened && *opened ? *opened : nullptr;
  }

  // Root's protocol-version call on device index `dev`, timed from its start.
  void start_request(const ChannelPtr& channel, std::uint8_t dev, Ended& out) {
    asio::co_spawn(
        ctx_,
        [this, channel, dev, &out]() -> asio::awaitable<void> {
          const auto started = Clock::now();
          auto r = co_await hidpp::v20::request(channel, hidpp::RequestHeader{dev, 0x00, 0x1, 1},
                                                std::array<std::uint8_t, 3>{0, 0, 0x5A}, true);
          out.took = Clock::now() - started;
          out.held_at_end = bench_.io().held();
          out.result.emplace(std::move(r));
        },
        asio::detached);
  }

  // Runs the executor until `done` holds (bounded).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    ctx_.restart();
    while (!done()) {
      if (Clock::now() >= until) return false;
      ctx_.run_one_for(10ms);
    }
    return true;
  }

  static bool timed_out(const Ended& e) {
    return e.result && !*e.result && e.result->error().channel_error() &&
           e.result->error().channel_error()->kind() == hidpp::channel::Error::Kind::Timeout;
  }

  Bench bench_;
  asio::io_context ctx_;
  std::shared_ptr<NativeTransport> transport_;
  const kit::sysfs::Node* node_ = nullptr;
  HidDeviceInfo info_;
};

TEST_F(StalledNode, CostsOnlyItsOwnRequestsTheirTimeouts) {
  auto channel = open();
  ASSERT_TRUE(channel);
  log::ScopedCapture cap;
  Ticker ticker;
  asio::co_spawn(ctx_, ticker.run(), asio::detached);

  bench_.io().hold_writes();
  // The first request's write is held by the node; the others queue behind
  // it, each with a header of its own so the pending table admits them all.
  std::array<Ended, 3> stalled;
  start_request(channel, 0xFF, stalled[0]);
  ASSERT_TRUE(run_until([&] { return bench_.io().held() == 1; }));
  start_request(channel, 0x01, stalled[1]);
  start_request(channel, 0x02, stalled[2]);
  ASSERT_TRUE(run_until([&] { return stalled[0].result && stalled[1].result && stalled[2].result; }));
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    EXPECT_TRUE(timed_out(stalled[i])) << i;
    EXPECT_GE(stalled[i].took, 300ms) << i;
    // It ended on its own timer, while the node still held the first write.
    EXPECT_EQ(stalled[i].held_at_end, 1) << i;
  }
  EXPECT_EQ(cap.count("hidpp no response"), 3u);
  EXPECT_TRUE(hidpp::channel::HidppChannel::Internals::pending(*channel)->in_flight_count() == 0);
  // The executor kept running: its ticker never paused for the held write.
  EXPECT_GT(ticker.ticks, 20);
  EXPECT_LT(ticker.largest_gap, 250ms);

  // The node takes reports again: the held write finishes after its request
  // ended (only traced), the two queued behind it were withdrawn with their
  // requests, and a later request succeeds.
  bench_.served(0).clear_received();
  bench_.io().release_writes();
  // The answer to the held write comes in long after its entry's park ended,
  // as a report nobody awaits; the later request, with the same header, must
  // not start before it.
  ASSERT_TRUE(eventually([&] { return cap.count("raw report received") >= 1; }));
  Ended later;
  start_request(channel, 0xFF, later);
  ASSERT_TRUE(run_until([&] { return later.result.has_value(); }));
  ASSERT_TRUE(*later.result) << later.result->error().debug();
  EXPECT_EQ((**later.result).param(2), 0x5A);
  // The held write's outcome, and perhaps the later request's too: its reply
  // can come in before the writer sees its own write return.
  const auto late = cap.find("write outcome after its request ended", "hidpp::channel");
  ASSERT_GE(late.size(), 1u);
  ASSERT_LE(late.size(), 2u);
  for (const auto& e : late) EXPECT_EQ(e.level, log::Level::Trace);
  ASSERT_TRUE(bench_.served(0).wait_received(2));
  EXPECT_EQ(bench_.served(0).received().size(), 2u);  // the held one and the later one
  for (const auto& r : bench_.served(0).received()) EXPECT_EQ(r[1], 0xFF);

  ticker.stop = true;
  ASSERT_TRUE(run_until([&] { return ctx_.stopped(); }));
}

TEST_F(StalledNode, ReleasingTheChannelDoesNotWaitForTheHeldWrite) {
  // The executor's reactor descriptors exist before counting.
  run_awaitable(ctx_, [&]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 0ms);
    co_await t.async_wait(asio::use_awaitable);
    co_return 0;
  }());
  const std::size_t threads = live_threads();
  const std::size_t fds = fd_count();
  auto channel = open();
  ASSERT_TRUE(channel);
  const fs::path lease = bench_.lock_dir() / lease_file_name(node_lock_key(info_.id), kFirstLeasedId);

  bench_.io().hold_writes();
  Ended stalled;
  start_request(channel, 0xFF, stalled);
  ASSERT_TRUE(run_until([&] { return stalled.result.has_value(); }));
  EXPECT_TRUE(timed_out(stalled));

  // Teardown returns while the node still holds the write, with the reader
  // joined and the lease given back.
  channel.reset();
  EXPECT_EQ(bench_.io().held(), 1);
  EXPECT_LT(live_threads(), threads + 2);  // only the writer is left
  const int lock_fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock_fd, 0);
  EXPECT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  ::close(lock_fd);

  // Once the node gives the write back, the writer ends and the node closes.
  bench_.io().release_writes();
  EXPECT_TRUE(eventually([&] { return live_threads() == threads && fd_count() == fds; }))
      << live_threads() << " threads (" << threads << " before), " << fd_count() << " fds (" << fds << " before)";
}

TEST_F(StalledNode, SendDoesNotBlockItsCaller) {
  auto channel = open();
  ASSERT_TRUE(channel);
  Ticker ticker;
  asio::co_spawn(ctx_, ticker.run(), asio::detached);
  bench_.io().hold_writes();
  std::optional<std::expected<void, hidpp::channel::Error>> sent;
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        const std::array<std::uint8_t, 6> bytes{0xFF, 0x00, 0x1A, 0, 0, 0};
        sent.emplace(co_await channel->send(hidpp::HidppMessage::make_short(bytes)));
      },
      asio::detached);
  ASSERT_TRUE(run_until([&] { return bench_.io().held() == 1 && ticker.ticks > 10; }));
  EXPECT_FALSE(sent.has_value());
  bench_.io().release_writes();
  ASSERT_TRUE(run_until([&] { return sent.has_value(); }));
  EXPECT_TRUE(*sent);
  ticker.stop = true;
  ASSERT_TRUE(run_until([&] { return ctx_.stopped(); }));
}

}  // namespace
}  // namespace quillfen::hid::transport
