/*
 * Drives an ActionRing through opening, hovering, activating, cancelling and expiring, and checks
 * the published state, the haptic requests and the executed actions. The fixture owns the ring and
 * the receiving end of its haptics watch. Time is passed in as a parameter, so the 18 s age limit
 * is tested without waiting. The last tests run the observing coroutine on a local io_context,
 * where a revision number decides between returning at once and waiting.
 */
#include "agent_core/action_ring.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kit/run_awaitable.hpp"

namespace quillfen::agent_core::action_ring {
namespace {

using core::binding::Action;
using core::binding::action_ring::RingIcon;
using core::binding::action_ring::RingPosition;
using core::hid::route::DeviceRoute;

using namespace std::chrono_literals;
using core::binding::ActionKind;
using P = RingPosition;

const DeviceRoute kMouse{DeviceRoute::Bolt{"uid-1", 2}};
// Lies well after the clock's epoch, so the case five seconds before the opening still has a
// positive time.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

struct Executed {
  Action action;
  std::optional<std::string> device_key;
  PointerTarget target;
  // What the ring published at the moment the action ran, which reveals whether it had closed by
  // then.
  std::optional<ActionRingInvocation> published_during;
};

struct RingFixture : ::testing::Test {
  RingFixture() : haptics_rx(make(RingTimings{})) {}

  // Replaces the ring and returns the receiver for the new one. The caller must store it in
  // haptics_rx, or cues() would go on reading the old channel.
  HapticWatch::Receiver make(RingTimings timings) {
    auto [tx, rx] = rt::watch<std::optional<HapticRequest>>();
    ring.emplace(std::move(tx), timings);
    return std::move(rx);
  }

  // A session with actions on Top and Right, opened at `at`.
  std::uint64_t open(Clock::time_point at, std::optional<DeviceRoute> haptics = kMouse) {
    RingSession s;
    s.device_key = "serial:mouse";
    s.language = "de";
    // The ring hands out the id before the session exists, and open_session receives it as part of
    // the session.
    s.invocation_id = ring->take_invocation_id();
    s.entries = {{P::Top, {"Copy", false, RingIcon::Copy}}, {P::Right, {"Mine", true, RingIcon::Star}}};
    s.actions = {{P::Top, ActionKind::Copy}, {P::Right, ActionKind::Paste}};
    s.opened_at = at;
    s.haptics_route = std::move(haptics);
    // Copied before the session is moved into the ring.
    const std::uint64_t id = s.invocation_id;
    ring->open_session(std::move(s));
    return id;
  }

  // The haptics requests sent since the last call.
  std::vector<HapticRequest> cues() {
    // A watch holds just its latest value, so several sends between two calls yield one request.
    // Tests that need the number of sends read haptics_version() instead.
    std::vector<HapticRequest> out;
    while (haptics_rx.has_changed()) {
      auto v = *haptics_rx.borrow_and_update();
      if (v) out.push_back(*v);
    }
    return out;
  }
  std::uint64_t haptics_version() const { return haptics_rx.version(); }

  ActionExecutor recorder() {
    // Captures the fixture by pointer, so the executor must not outlive the test.
    return [this](const Action& a, const std::optional<std::string>& key, PointerTarget target) {
      executed.push_back({a, key, target, ring->state().invocation});
    };
  }

  // Must stay declared before haptics_rx: the constructor fills the ring from within the
  // initializer of haptics_rx, so the optional has to exist by then.
  std::optional<ActionRing> ring;
  HapticWatch::Receiver haptics_rx;
  std::vector<Executed> executed;
};

TEST_F(RingFixture, FirstSessionIsOneAndPublishesItsVisiblePart) {
  EXPECT_EQ(ring->state(), (RingState{std::nullopt, 1}));
  EXPECT_EQ(open(t0), 1u);
  RingState s = ring->state();
  EXPECT_EQ(s.revision, 2u);
  ASSERT_TRUE(s.invocation);
  EXPECT_EQ(s.invocation->invocation_id, 1u);
  EXPECT_EQ(s.invocation->language, "de");
  EXPECT_EQ(s.invocation->entries.at(P::Right), (RingSlot{"Mine", true, RingIcon::Star}));
  // Opening over an open ring replaces it in a single publication: the revision goes from 2 to 3,
  // with no closed state counted in between.
  EXPECT_EQ(open(t0), 2u);
  EXPECT_EQ(ring->state().revision, 3u);
}

TEST_F(RingFixture, AgeBoundary) {
  struct Case {
    const char* name;
    Clock::duration elapsed;
    bool open;
  };
  const Case cases[] = {
      {"exactly 18 s is fresh", 18s, true},
      {"18 s and 1 ns is stale", 18s + 1ns, false},
      {"a clock before the opening counts as no time", -5s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open(t0);
    const std::uint64_t revision = ring->state().revision;
    EXPECT_EQ(ring->expire_stale(t0 + c.elapsed), c.open);
    EXPECT_EQ(ring->state().invocation.has_value(), c.open);
    // Dropping a stale session is one publication, and a fresh one causes none.
    EXPECT_EQ(ring->state().revision, c.open ? revision : revision + 1);
    // Closes the ring that a fresh case leaves open. Ids start at 1, so 0 matches no session when
    // the ring is already closed.
    ring->action_ring_cancel(ring->state().invocation ? ring->state().invocation->invocation_id : 0);
  }
}

TEST_F(RingFixture, StaleSessionStaysPublishedUntilAnOperationLooks) {
  open(t0);
  EXPECT_TRUE(ring->state().invocation);  // nobody has looked since
  // At 19 s the session is past the limit, so the hover drops it and sends no cue, although Top
  // has an action.
  ring->action_ring_hover(1, P::Top, t0 + 19s);
  EXPECT_FALSE(ring->state().invocation);
  EXPECT_TRUE(cues().empty());
}

TEST_F(RingFixture, RequestsForAnotherInvocationChangeNothing) {
  const std::uint64_t id = open(t0);
  cues();
  const RingState before = ring->state();
  ring->action_ring_hover(id + 1, P::Top, t0);
  ring->action_ring_activate(id + 1, P::Top, recorder(), t0);
  ring->action_ring_cancel(id + 1);
  ring->action_ring_activate(id, P::Bottom, recorder(), t0);  // no action there
  // Comparing the whole state includes the revision, so even a republication of equal content
  // would fail.
  EXPECT_EQ(ring->state(), before);
  EXPECT_TRUE(executed.empty());
  EXPECT_TRUE(cues().empty());
}

TEST_F(RingFixture, OneHoverCuePerPosition) {
  const std::uint64_t id = open(t0);
  cues();
  const std::uint64_t revision = ring->state().revision;
  ring->action_ring_hover(id, P::Top, t0);
  ring->action_ring_hover(id, P::Top, t0 + 1s);
  ring->action_ring_hover(id, P::Bottom, t0);  // empty position
  ring->action_ring_hover(id, P::Right, t0);
  const std::uint64_t version = haptics_version();
  std::vector<HapticRequest> got = cues();
  // Top and Right each send once; the repeated Top and the empty Bottom send nothing. The watch
  // then holds Right's request alone, hence one entry in got.
  EXPECT_EQ(version, 2u);  // two sends in all
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.back(), (HapticRequest{kMouse, hover_pattern, "hover"}));
  EXPECT_EQ(ring->state().revision, revision);  // hovering publishes nothing
}

TEST_F(RingFixture, ActivationClosesBeforeTheActionRuns) {
  const std::uint64_t id = open(t0);
  cues();
  ring->action_ring_activate(id, P::Right, recorder(), t0 + 1s);
  ASSERT_EQ(executed.size(), 1u);
  EXPECT_EQ(executed[0].action, Action(ActionKind::Paste));
  EXPECT_EQ(executed[0].device_key, "serial:mouse");
  EXPECT_EQ(executed[0].target.kind, PointerTarget::Kind::Unsupported);
  // No invocation was published while the action ran, so an action that opens a new ring would not
  // have it closed by this activation.
  EXPECT_EQ(executed[0].published_during, std::nullopt);
  EXPECT_EQ(cues(), (std::vector<HapticRequest>{{kMouse, activation_pattern, "activation"}}));

  // The id was used up by the first activation, so a repeated request neither runs the action
  // again nor sends a cue.
  ring->action_ring_activate(id, P::Right, recorder(), t0 + 1s);
  EXPECT_EQ(executed.size(), 1u);
  EXPECT_TRUE(cues().empty());
}

TEST_F(RingFixture, WithoutHapticsRouteNoCues) {
  const std::uint64_t id = open(t0, std::nullopt);
  ring->action_ring_hover(id, P::Top, t0);
  ring->action_ring_activate(id, P::Top, recorder(), t0);
  EXPECT_EQ(executed.size(), 1u);
  // Version 0 means nothing was ever sent, which an empty cues() alone would not prove.
  EXPECT_EQ(haptics_version(), 0u);
}

TEST_F(RingFixture, CancelIgnoresAgeButNotTheId) {
  const std::uint64_t old_id = open(t0);
  const std::uint64_t id = open(t0);
  const std::uint64_t revision = ring->state().revision;
  // The second opening replaced this session, so a late cancel for it must not close the newer
  // ring.
  ring->action_ring_cancel(old_id);
  EXPECT_EQ(ring->state().revision, revision);
  EXPECT_TRUE(ring->state().invocation);
  ring->action_ring_cancel(id);  // 18 s play no part here
  EXPECT_FALSE(ring->state().invocation);
  EXPECT_EQ(ring->state().revision, revision + 1);
}

TEST_F(RingFixture, ToggleClosesOnlyARingWithActions) {
  // The result tells the caller whether a live ring was closed. It is false both when none is open
  // and when the open one had gone stale.
  EXPECT_FALSE(ring->close_open_ring(t0));
  open(t0);
  EXPECT_TRUE(ring->close_open_ring(t0 + 1s));
  EXPECT_FALSE(ring->state().invocation);
  open(t0);
  EXPECT_FALSE(ring->close_open_ring(t0 + 20s));  // stale: dropped, not toggled
  EXPECT_FALSE(ring->state().invocation);
}

TEST_F(RingFixture, ObserveReturnsAtOnceOnADifferentRevision) {
  asio::io_context io;
  // The ring is at revision 1 and the caller claims 7: any difference returns at once, not just a
  // newer revision.
  EXPECT_EQ(kit::run_awaitable(io, ring->observe_action_ring(7)).revision, 1u);
}

TEST_F(RingFixture, ObserveWaitsForTheNextChange) {
  asio::io_context io;
  std::optional<RingState> got;
  asio::co_spawn(io, ring->observe_action_ring(1), [&](std::exception_ptr, RingState s) { got = std::move(s); });
  // poll() runs what is ready and does not block, so the observer has read revision 1 before
  // open() publishes 2. Opening first would test the immediate return instead.
  io.poll();  // the observer now waits on the watch
  EXPECT_FALSE(got);
  open(t0);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->revision, 2u);
  EXPECT_TRUE(got->invocation);
}

TEST_F(RingFixture, ObserveGivesTheUnchangedStateAfterTheWait) {
  // The second timing is the observer's longest wait, cut to 1 ms here. The new ring starts again
  // at revision 1, the value passed below.
  haptics_rx = make(RingTimings{18s, 1ms});
  asio::io_context io;
  RingState unchanged = kit::run_awaitable(io, ring->observe_action_ring(1));
  EXPECT_EQ(unchanged, (RingState{std::nullopt, 1}));
}

}  // namespace
}  // namespace quillfen::agent_core::action_ring
