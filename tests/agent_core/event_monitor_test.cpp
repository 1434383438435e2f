/*
 * Tests a monitor that records input events just while someone keeps polling. A poll takes the
 * queue and makes the monitor active; ticks without a poll move it to expiring and then to idle,
 * where the queue is dropped. The tests step these transitions by hand, let the timed task drive
 * them on its own thread, and finally feed events through the input adapter.
 */
#include "agent_core/event_monitor.hpp"
#include "agent_core/runtime/hook.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <thread>
#include <vector>

namespace quillfen::agent_core::event_monitor {
namespace {

using namespace std::chrono_literals;

ipc::MonitorEvent press(int n) { return ipc::MonitorEvent{ipc::MonitorEvent::Button{std::to_string(n), true}}; }

// Half-open range: presses(44, 300) holds 256 events, 44 to 299.
std::vector<ipc::MonitorEvent> presses(int from, int to) {
  std::vector<ipc::MonitorEvent> out;
  for (int n = from; n < to; ++n) out.push_back(press(n));
  return out;
}

TEST(EventMonitor, RecordsOnlyBetweenAPollAndTheSecondTickAfterIt) {
  enum Op { Poll, Tick, Record };
  struct Case {
    const char* name;
    std::vector<Op> ops;     // each Record records the next numbered press
    MonitorState state;      // afterwards
    std::vector<int> taken;  // what a final poll returns
  };
  // In the fourth case the middle poll takes press 0 and makes the monitor active again, so the
  // next tick only reaches Expiring and presses 1 and 2 remain for the final poll.
  const std::vector<Case> cases = {
      {"never polled", {Record, Tick, Record}, MonitorState::Idle, {}},
      {"still active", {Poll, Record, Record}, MonitorState::Active, {0, 1}},
      {"expiring keeps recording", {Poll, Record, Tick, Record}, MonitorState::Expiring, {0, 1}},
      {"a poll each tick keeps it on", {Poll, Record, Tick, Poll, Record, Tick, Record}, MonitorState::Expiring,
       {1, 2}},
      {"the second tick drops what nobody took", {Poll, Record, Tick, Record, Tick, Record}, MonitorState::Idle, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventMonitor m;
    int next = 0;
    for (auto op : c.ops) {
      if (op == Poll) m.poll();
      if (op == Tick) m.tick();
      // The number rises even when the press is not recorded, so a wrongly kept one shows up by
      // its number.
      if (op == Record) m.record(press(next++));
    }
    EXPECT_EQ(m.state(), c.state);
    std::vector<ipc::MonitorEvent> want;
    for (int n : c.taken) want.push_back(press(n));
    EXPECT_EQ(m.poll(), want);
    EXPECT_EQ(m.state(), MonitorState::Active);
  }
}

TEST(EventMonitor, KeepsTheNewest256) {
  EventMonitor m;
  m.poll();
  for (auto& e : presses(0, 300)) m.record(std::move(e));
  // 300 records minus the 256 kept leaves the first 44 dropped. The poll after it is empty because
  // polling drains the queue.
  EXPECT_EQ(m.poll(), presses(44, 300));
  EXPECT_TRUE(m.poll().empty());
}

TEST(EventMonitor, APollBetweenTheSwapAndTheClearingKeepsTheQueue) {
  EventMonitor m;
  m.poll();
  m.record(press(0));
  m.tick();
  // Takes the next step without the clearing, so press 0 is still there for the poll. That poll
  // makes the monitor active again, and discard_if_idle must then leave press 1 alone.
  ASSERT_TRUE(m.advance());
  EXPECT_TRUE(m.poll() == presses(0, 1));
  m.record(press(1));
  m.discard_if_idle();
  EXPECT_EQ(m.state(), MonitorState::Active);
  EXPECT_EQ(m.poll(), presses(1, 2));
}

TEST(EventMonitor, TheTaskStopsRecordingWhenPollsStop) {
  auto m = std::make_shared<EventMonitor>();
  asio::io_context io;
  // Keeps io.run() from returning if the sleeping task leaves nothing pending.
  auto work = asio::make_work_guard(io);
  asio::co_spawn(io, run(m, EventMonitorTimings{10ms}), asio::detached);
  std::thread runner([&] { io.run(); });
  // The task sleeps while idle; a later poll starts the ticks again.
  bool idle = false;
  for (int round = 0; round < 2; ++round) {
    // In the second round an empty result shows that press 0 was dropped and press 1 never
    // recorded.
    EXPECT_TRUE(m->poll().empty()) << round;
    m->record(press(0));
    idle = false;
    for (auto until = std::chrono::steady_clock::now() + 20s; !idle && std::chrono::steady_clock::now() < until;) {
      idle = m->state() == MonitorState::Idle;
      std::this_thread::sleep_for(1ms);  // polls the state the task changes
    }
    // Leaves the loop rather than asserting: a fatal assertion would return before the join, and
    // destroying a joinable std::thread ends the program.
    if (!idle) break;
    m->record(press(1));  // not recording any more
  }
  io.stop();
  runner.join();
  ASSERT_TRUE(idle);
  EXPECT_TRUE(m->poll().empty());
}

}  // namespace
}  // namespace quillfen::agent_core::event_monitor

// The input path's adapter: nothing while idle; once a client polls, the
// newest 256 of 300 button events, as the client reads them.
TEST(EventMonitorInput, KeepsTheNewestEntriesWhileAClientPolls) {
  using quillfen::agent_core::runtime::hook::EventMonitorInput;
  using quillfen::agent_core::runtime::hook::MonitorButton;
  using quillfen::agent_core::runtime::hook::MonitorWheel;
  auto monitor = std::make_shared<quillfen::agent_core::event_monitor::EventMonitor>();
  EventMonitorInput input(monitor);
  EXPECT_FALSE(input.recording());
  input.try_record(MonitorButton{"Back", true});
  EXPECT_TRUE(monitor->poll().empty());
  ASSERT_TRUE(input.recording());
  for (int i = 0; i < 300; ++i) input.try_record(MonitorButton{std::to_string(i), i % 2 == 0});
  input.try_record(MonitorWheel{0.5f, -1.0f});
  auto events = monitor->poll();
  ASSERT_EQ(events.size(), 256u);
  using Event = quillfen::ipc::MonitorEvent;
  // The wheel event makes 301 records, so the first 45 are gone and the oldest left is "45", odd
  // and therefore not pressed. Index 254 is then 45 + 254 = 299, and the wheel event comes last.
  EXPECT_EQ(events.front(), (Event{Event::Button{"45", false}}));
  EXPECT_EQ(events[254], (Event{Event::Button{"299", false}}));
  EXPECT_EQ(events.back(), (Event{Event::Scroll{0.5f, -1.0f}}));
}
