// The pairing watcher over scripted sessions: one session at a time, one
// queued start, commands routed by session id, one terminal event each.
#include "agent_core/watchers/pairing.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent_core/pairing/scripted.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::pairing {
namespace {

using device::pairing::PairingError;
using device::pairing::PairingEvent;
using device::pairing::SessionControl;

using namespace agent_core::pairing::testing;

// Runs watch_pairing as a coroutine on the test's own context instead of a separate thread.
// Commands therefore just queue up until the test drives ctx through sessions(), next() or
// arrived(), which makes the order of steps repeatable.
struct Watcher : ::testing::Test {
  Watcher() {
    auto [ctx_tx, ctx_rx] = rt::unbounded_mpsc<PairingCommand>();
    auto [ev_tx, ev_rx] = rt::unbounded_mpsc<SessionEvent>();
    commands.emplace(std::move(ctx_tx));
    events.emplace(std::move(ev_rx));
    asio::co_spawn(ctx, watch_pairing(std::move(ctx_rx), std::move(ev_tx), script.runner()),
                   [this](std::exception_ptr) { ended = true; });
  }
  void send(PairingCommand c) { commands->send(std::move(c)); }
  void start(std::uint64_t id) { send(PairingCommand{PairingCommand::Start{std::nullopt, PairingSessionId{id}}}); }
  // Waits until at least n sessions have begun since the fixture was built; ended ones stay in the
  // script and still count.
  bool sessions(std::size_t n) {
    return run_until(ctx, [&] { return script.sessions.size() >= n; });
  }
  // Waits for one event; empty once the queue is closed and drained.
  std::optional<SessionEvent> next() { return kit::run_awaitable(ctx, events->recv()); }
  // What has arrived so far, after the context went idle.
  std::vector<SessionEvent> arrived() {
    ctx.restart();
    // poll() runs the handlers that are ready and does not wait for others, so this also serves to
    // let the watcher work through queued commands.
    ctx.poll();
    std::vector<SessionEvent> out;
    while (auto e = events->try_recv()) out.push_back(std::move(*e));
    return out;
  }

  asio::io_context ctx;
  Script script;
  std::optional<rt::UnboundedSender<PairingCommand>> commands;
  std::optional<rt::MpscReceiver<SessionEvent>> events;
  bool ended = false;
};

// The format spec applies to the number inside the wrapper: 26 is 1 * 16 + 10, hence 1a.
TEST(PairingSessionIdText, DecimalAndHex) {
  EXPECT_EQ(fmt::format("{}", PairingSessionId{26}), "PairingSessionId(26)");
  EXPECT_EQ(fmt::format("{:x}", PairingSessionId{26}), "PairingSessionId(1a)");
}

// The cancel and the pair carry id 0, the same id as the start queued behind them. They must be
// dropped when read, not kept for the session that begins next, and without a log line.
TEST_F(Watcher, CommandsWithoutASessionAreDroppedSilently) {
  log::ScopedCapture capture;
  send(PairingCommand{PairingCommand::Cancel{PairingSessionId{0}}});
  send(PairingCommand{PairingCommand::Pair{{}, PairingSessionId{0}}});
  start(0);
  ASSERT_TRUE(sessions(1));
  EXPECT_TRUE(script.sessions[0]->controls().empty());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Watcher, OneStartWaitsInTheSlotAndAThirdIsRefused) {
  start(0);
  ASSERT_TRUE(sessions(1));
  log::ScopedCapture capture;
  start(1);
  start(2);
  // Drives the watcher while session 0 is still open, so both extra starts have been handled: 1
  // takes the slot and 2 is refused with a warning but no event.
  EXPECT_TRUE(arrived().empty());
  const auto warns = capture.find("pairing start received while another start is queued", kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::to_text(*warns[0].field("session")), "PairingSessionId(2)");
  EXPECT_EQ(script.sessions.size(), 1u);

  script.sessions[0]->emit(paired(1));
  script.sessions[0]->end();
  ASSERT_TRUE(sessions(2));  // the queued start begins without a new command
  // Session 0's Paired event must come out before anything from session 1, and each event carries
  // the id of its own session.
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session, PairingSessionId{0});
  script.sessions[1]->emit(started());
  e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session, PairingSessionId{1});
  arrived();
  EXPECT_EQ(script.sessions.size(), 2u);  // the third start is gone
}

// Session 0 is already over when the commands for it arrive, so they must not spill over into
// session 1, which is then running.
TEST_F(Watcher, PairAndCancelReachOnlyTheSessionTheyName) {
  start(0);
  ASSERT_TRUE(sessions(1));
  script.sessions[0]->end(std::unexpected(PairingError(PairingError::Cancelled{})));
  start(1);
  ASSERT_TRUE(sessions(2));
  device::pairing::DiscoveredDevice d{"K", {1, 2, 3, 4, 5, 6}, 1, 1};
  send(PairingCommand{PairingCommand::Pair{d, PairingSessionId{0}}});
  send(PairingCommand{PairingCommand::Cancel{PairingSessionId{0}}});
  send(PairingCommand{PairingCommand::Pair{d, PairingSessionId{1}}});
  send(PairingCommand{PairingCommand::Cancel{PairingSessionId{1}}});
  // Called for its side effect: the watcher has to route the four commands before the controls are
  // read.
  arrived();
  const auto controls = script.sessions[1]->controls();
  // Four commands were sent and two arrive, in the order sent, with the device intact.
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(std::get<SessionControl::Pair>(controls[0].value).device, d);
  EXPECT_TRUE(std::holds_alternative<SessionControl::Cancel>(controls[1].value));
}

// The terminal event goes out once, after the session ended, after every
// progress event it buffered.
TEST_F(Watcher, ExactlyOneTerminalEventAfterTheSessionEnds) {
  // What the session emits and returns, against what the client must receive and which warning is
  // logged; an empty warning means that none is checked.
  struct Case {
    std::string name;
    std::vector<PairingEvent> emitted;
    SessionResult result;
    std::vector<PairingEvent> received;
    std::string warning;
  };
  const PairingError timeout = PairingError::Timeout{};
  // In the first case Paired is held back until the end, so the later Started overtakes it. With
  // two terminal events the first wins and the second is dropped with a warning. If none was
  // emitted, the watcher makes one: the session's own error if it failed, or a hid error if it
  // claimed success.
  const std::vector<Case> cases{
      {"paired, then still running", {started(), paired(3), started()}, {}, {started(), started(), paired(3)}, ""},
      {"failed twice", {failed(timeout), failed(PairingError::Cancelled{})}, std::unexpected(timeout),
       {failed(timeout)}, "pairing session emitted more than one terminal event"},
      {"success without a terminal event", {}, {},
       {failed(PairingError::hid("pairing session ended without a result"))},
       "pairing session ended without a terminal event"},
      {"error without a terminal event", {started()}, std::unexpected(timeout), {started(), failed(timeout)},
       "pairing session ended without a terminal event"},
  };
  // One watcher serves all the cases, so id is both the session id and the index into
  // script.sessions.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    start(id);
    ASSERT_TRUE(sessions(id + 1));
    auto& s = *script.sessions[id];
    // Emitted while running, but nothing terminal is sent before the end.
    for (const auto& e : c.emitted) s.emit(e);
    // Collected before the session ends, to show that a terminal event is not passed on early.
    const auto early = arrived();
    for (const auto& e : early) EXPECT_FALSE(e.event.terminal());
    s.end(c.result);
    std::vector<PairingEvent> got;
    for (const auto& e : early) got.push_back(e.event);
    // Stops at the expected number of events; the arrived() check after the comparison then
    // catches a surplus one.
    while (got.size() < c.received.size()) {
      auto e = next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->session, PairingSessionId{id});
      got.push_back(e->event);
    }
    EXPECT_EQ(got, c.received);
    EXPECT_TRUE(arrived().empty());
    if (!c.warning.empty()) {
      EXPECT_EQ(capture.count(c.warning, kTarget), 1u);
    }
    EXPECT_EQ(capture.count(c.result ? "pairing session ended" : "pairing session ended with error", kTarget), 1u);
    ++id;
  }
}

// Closing the queue while a session is still open must end the watcher, and the Paired event it
// was holding back is discarded.
TEST_F(Watcher, ClosedCommandQueueEndsTheWatcherWithoutATerminalEvent) {
  start(0);
  ASSERT_TRUE(sessions(1));
  script.sessions[0]->emit(paired(2));
  // Destroys the one command sender, which closes the queue.
  commands.reset();
  ASSERT_TRUE(run_until(ctx, [&] { return ended; }));
  EXPECT_FALSE(next());  // closed, and no Paired
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::pairing
