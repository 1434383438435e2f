/*
 * Drives background Fn-lock writes against emulated keyboards and checks the log events, the
 * requests received and the final Fn-lock state. Writes to one route share a turn and a generation
 * kept in WriteGenerations: a request that reaches its turn after a newer one was drawn reports
 * itself superseded and sends nothing. To fix the order of events, the tests hold the exclusive
 * guard, slow the keyboard down or put it to sleep, then wait on log messages, since the write
 * runs in the background.
 */
#include "agent_core/hardware/fn_lock_write.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "agent_core/hardware/writers.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;

using namespace testing;

constexpr std::string_view kFnLockWritten = "Fn-lock written";
constexpr std::string_view kFnLockSuperseded = "Fn-lock write superseded by a newer one";
constexpr std::uint16_t kFnInversion = emu::feature::kFnInversionMultiHost;

// One WriteGenerations lives as long as the fixture, so successive writes in a test compete with
// each other. The keyboard paired at slot 1 starts with Fn-lock on, which makes writing off a
// visible change.
struct FnLockWriters : Writers {
  WriteGenerations generations;
  std::shared_ptr<emu::HidppDevice> keyboard = pair(1, emu::presets::keyboard());  // Fn-lock on

  FnLockWriters() : Writers(emu::presets::keyboard()) {}

  void write(const DeviceRoute& route, bool on, WriteTimings timings = {}) {
    fn_lock_background_write(ctx, generations, route, on, timings);
  }
  std::size_t writes() const { return requests_to(*keyboard, kFnInversion, 1); }
};

TEST(FnLockWrite, WritesAndReportsTheDefault) {
  struct Case {
    DeviceRoute route;
    std::string index;
  };
  for (const auto& c : {Case{bolt_slot(1), "1"}, Case{direct_route(), "255"}}) {
    SCOPED_TRACE(c.index);
    FnLockWriters w;
    w.write(c.route, false);
    ASSERT_TRUE(w.wait_for(kFnLockWritten));
    const auto device_event = w.find("fn-lock written");
    ASSERT_EQ(device_event.size(), 1u);
    EXPECT_EQ(field(device_event[0], "on"), "false");
    const auto e = w.find(kFnLockWritten).at(0);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(field(e, "index"), c.index);
    EXPECT_EQ(field(e, "on"), "false");
    EXPECT_EQ(field(e, "default"), "true");
    // The direct route addresses the fixture's own device, while the Bolt route addresses the
    // keyboard paired at slot 1, so the state has to be read from whichever one was written.
    EXPECT_FALSE((c.route == direct_route() ? w.direct : w.keyboard)->fn_lock());
  }
}

// Requests queued behind pairing: only the newest reaches the keyboard.
TEST(FnLockWrite, ANewerRequestSupersedesAWaitingOne) {
  FnLockWriters w;
  auto pairing = w.hold_exclusive();
  w.write(bolt_slot(1), false);
  w.write(bolt_slot(1), true);
  w.write(bolt_slot(1), false);
  { auto released = std::move(pairing); }
  // Three requests were drawn, so the first two find a newer generation and the third (off) is the
  // single write.
  ASSERT_TRUE(w.wait_for(kFnLockSuperseded, 2));
  ASSERT_TRUE(w.wait_for(kFnLockWritten));
  EXPECT_EQ(w.writes(), 1u);
  EXPECT_FALSE(w.keyboard->fn_lock());
  for (const auto& e : w.find(kFnLockSuperseded)) EXPECT_EQ(field(e, "index"), "1");
}

// A request drawn while an older one is writing waits for the turn and is
// then written as well.
TEST(FnLockWrite, ARequestDuringAWriteFollowsIt) {
  FnLockWriters w;
  emu::Fault slow;
  slow.kind = emu::Fault::Kind::Delay;
  slow.match = w.keyboard->match(kFnInversion, 1);
  slow.delay = emu::Millis(300);
  w.keyboard->add_fault(slow);
  w.write(bolt_slot(1), false);
  // The second request must be drawn while the first is already on the wire. Waiting for the
  // keyboard to see the first, whose answer is delayed by 300 ms, guarantees that order.
  ASSERT_TRUE(hidpp::testing::eventually([&] { return w.writes() == 1; }, kEventLimit));
  w.write(bolt_slot(1), true);
  ASSERT_TRUE(w.wait_for(kFnLockWritten, 2));
  EXPECT_EQ(w.writes(), 2u);
  EXPECT_TRUE(w.keyboard->fn_lock());
  EXPECT_TRUE(w.find(kFnLockSuperseded).empty());
}

TEST(FnLockWrite, ASkippedRequestStillSupersedes) {
  FnLockWriters w;
  auto pairing = w.hold_exclusive();
  w.write(bolt_slot(1), false);
  w.gate.first.set_suspended(true);
  // Although it starts no thread, this request still makes the waiting one outdated. That is why
  // the keyboard ends with no write at all and keeps Fn-lock on.
  w.write(bolt_slot(1), true);  // skipped, no thread
  const auto skipped = w.find("background write skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(field(skipped[0], "label"), "Fn-lock write");
  EXPECT_EQ(field(skipped[0], "reason"), "host device I/O suspended");
  w.gate.first.set_suspended(false);
  w.write(bolt_slot(4), true);  // no channel serves slot 4
  EXPECT_EQ(field(w.find("background write skipped").at(1), "reason"), "no inventory channel");
  { auto released = std::move(pairing); }
  ASSERT_TRUE(w.wait_for(kFnLockSuperseded));
  EXPECT_EQ(w.writes(), 0u);
  EXPECT_TRUE(w.keyboard->fn_lock());
}

TEST(FnLockWrite, ASleepingKeyboardTimesOutAndGivesTheTurnBack) {
  FnLockWriters w;
  w.keyboard->sleep();
  w.write(bolt_slot(1), false, WriteTimings{300ms});
  ASSERT_TRUE(w.wait_for("Fn-lock write timed out (device asleep/unresponsive)"));
  const auto e = w.find("Fn-lock write timed out (device asleep/unresponsive)").at(0);
  EXPECT_EQ(e.level, log::Level::Warn);
  EXPECT_EQ(field(e, "index"), "1");
  // The turn can be taken here only if the timed-out write released it; otherwise later writes to
  // this route would stay blocked.
  EXPECT_TRUE(w.generations.begin(bolt_slot(1)).slot->turn.try_lock().has_value());
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
