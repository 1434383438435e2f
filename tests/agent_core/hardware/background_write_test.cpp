/*
 * Exercises the background writer with a fake device step that returns a value, fails or hangs.
 * Starting a write first resolves the route, where a suspended gate or an uncached channel ends it
 * at once; otherwise a thread waits for receiver access, reads the gate again and runs the step
 * under a time limit. The outcome is visible only as log events, so the tests wait for them
 * through the fixture's capture.
 */
#include "agent_core/hardware/background_write.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;

using namespace std::chrono_literals;
using device::DeviceError;
using device::inventory::channel_cache::ChannelPtr;

DeviceRoute bolt(std::uint8_t slot) { return DeviceRoute{DeviceRoute::Bolt{"ABCD", slot}}; }
DeviceRoute direct() { return DeviceRoute{DeviceRoute::Direct{0x046D, 0xB034}}; }

// The writer's device step is what these tests vary, so the channel is an
// opaque object the cache serves.
struct Fixture {
  int token = 0;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. It
  // merely carries the address of token, so no test step may use it as a real channel.
  ChannelPtr channel{std::shared_ptr<void>(), reinterpret_cast<hidpp::channel::HidppChannel*>(&token)};
  // Must stay declared before ctx, which takes the reading end. The tests suspend the gate through
  // the writing end.
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  context::HardwareContext ctx{{}, {}, {}, gate.second, {}};
  log::ScopedCapture capture;

  // Slot 3 and the direct route resolve to the channel. Slot 4 is left out, which the skip test
  // relies on.
  Fixture() { ctx.channel_cache.upsert("node", {bolt(3), direct()}, channel); }

  // Waits for the writer's outcome event; false when it never comes.
  bool wait_for(std::string_view message) {
    return eventually([&] { return capture.count(message, kTarget) != 0; });
  }
  // The condition is tested before the deadline, so one that already holds succeeds without
  // sleeping. The 20 s limit matters only when the event never comes.
  bool eventually(const std::function<bool()>& done) const {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

std::string text(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  // A missing field becomes readable text, so the comparison fails with a message instead of a
  // null dereference.
  return v ? log::to_text(*v) : "<absent>";
}

enum class WriteStep { Value, Error, Hang };

asio::awaitable<std::expected<int, DeviceError>> device_step(WriteStep kind, int value) {
  if (kind == WriteStep::Error) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  if (kind == WriteStep::Hang) {
    // An hour far outlasts the 50 ms write limit, so the writer's timeout is what ends this step.
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    co_await never.async_wait(asio::use_awaitable);
  }
  co_return value;
}

// Starts a "DPI write" whose step behaves as `kind`; its success logs "written".
void start(Fixture& f, const DeviceRoute& route, WriteStep kind, std::function<void()> on_step = {}) {
  // The lambdas copy kind and on_step because they run on the writer's thread, possibly after
  // start has returned. Whatever on_step itself refers to must live until the step has run.
  auto body = [kind, on_step](BackgroundWrite<int> write) {
    background_write_main<int>(
        std::move(write),
        [kind, on_step](const BackgroundWrite<int>& w) {
          return write_under_access<int>(w, [kind, on_step](const BackgroundWrite<int>& bw) {
            if (on_step) on_step();
            // Passes the value by copy into the coroutine, so the suspended step holds no
            // reference to the write.
            return device_step(kind, bw.args);
          });
        },
        [](const BackgroundWrite<int>& w, int v) {
          QF_DEBUG(kTarget, "written", {{"index", w.index}, {"dpi", v}});
        });
  };
  spawn_background_write(WriteJob::create(route, f.ctx), "DPI write", 1600, body, WriteTimings{50ms});
}

TEST(BackgroundWrite, SkipsAtResolutionWithoutAThread) {
  struct Case {
    bool suspended;
    DeviceRoute route;
    const char* reason;
  };
  // Each case has one obstacle: slot 3 is cached but the gate is suspended, while slot 4 meets an
  // open gate and has no channel.
  const std::vector<Case> cases = {
      {true, bolt(3), "host device I/O suspended"},
      {false, bolt(4), "no inventory channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Fixture f;
    f.gate.first.set_suspended(c.suspended);
    std::atomic<bool> stepped = false;
    start(f, c.route, WriteStep::Value, [&] { stepped = true; });
    auto events = f.capture.find("background write skipped", kTarget);
    ASSERT_EQ(events.size(), 1u);  // logged before spawn returns
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(text(events[0], "route"), c.route.to_string());
    EXPECT_EQ(text(events[0], "label"), "DPI write");
    EXPECT_EQ(text(events[0], "reason"), c.reason);
    EXPECT_FALSE(stepped);
  }
}

TEST(BackgroundWrite, LogsHowTheDeviceStepEnded) {
  struct Case {
    WriteStep step;
    DeviceRoute route;
    const char* message;
    log::Level level;
    std::uint64_t index;
  };
  const std::vector<Case> cases = {
      {WriteStep::Value, bolt(3), "written", log::Level::Debug, 3},
      {WriteStep::Error, direct(), "DPI write failed", log::Level::Warn, 255},
      {WriteStep::Hang, bolt(3), "DPI write timed out (device asleep/unresponsive)", log::Level::Warn, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f;
    start(f, c.route, c.step);
    // The writer logs from its own thread, so the event must have arrived before find is read.
    ASSERT_TRUE(f.wait_for(c.message));
    auto e = f.capture.find(c.message, kTarget).at(0);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(text(e, "index"), std::to_string(c.index));
    if (c.step == WriteStep::Error) {
      EXPECT_EQ(text(e, "error"), DeviceError(DeviceError::DeviceNotFound{}).to_string());
    }
  }
}

TEST(BackgroundWrite, WaitsForExclusiveAccessAndRereadsTheGate) {
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend);
    Fixture f;
    asio::io_context io;
    // Nobody else holds the receiver yet, so the claim is granted here and blocks the writer
    // started below.
    auto pairing = kit::run_awaitable(io, f.ctx.receiver_access.exclusive(device::receiver_access::kPairingClaim));
    std::atomic<bool> released = false;
    std::atomic<bool> stepped_while_held = false;
    std::atomic<bool> stepped = false;
    start(f, bolt(3), WriteStep::Value, [&] {
      // Recorded before stepped is set, so a thread that sees stepped can rely on this value.
      stepped_while_held = !released;
      stepped = true;
    });
    // Held until the writer queues for access; one that skipped it would
    // have stepped by then.
    ASSERT_TRUE(f.eventually([&] { return f.ctx.receiver_access.waiting() == 1 || stepped; }));
    EXPECT_FALSE(stepped);
    // The suspend lands after resolution, before the thread has access.
    if (suspend) f.gate.first.set_suspended(true);
    // Set before the claim is given up. In the reverse order a writer could step right after the
    // release, still read false and be reported as having run during the hold.
    released = true;
    { auto done = std::move(pairing); }
    if (suspend) {
      // This message differs from the one logged at resolution, so it proves that the gate was
      // read again once access was granted.
      ASSERT_TRUE(f.wait_for("host device I/O suspended — background write skipped"));
      EXPECT_EQ(text(f.capture.find("host device I/O suspended — background write skipped").at(0), "label"),
                "DPI write");
      EXPECT_EQ(f.capture.count("written"), 0u);
    } else {
      ASSERT_TRUE(f.wait_for("written"));
      EXPECT_FALSE(stepped_while_held);
    }
  }
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
