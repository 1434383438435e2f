/*
 * Checks how scroll input turns into emitted deltas, first in the bare state and then through the
 * worker thread. The ScrollState tests pass in made-up times and collect deltas in `out`, so the
 * expected values follow directly from the easing curve. The ScrollWorker tests use real threads
 * and time, with Emitted as the receiving end. Where a test needs a full queue, Emitted blocks the
 * worker inside its first emit; the test then queues inputs, changes the epoch or forgets a
 * session, and calls open() to see what survives.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_core/runtime/scroll.hpp"
#include "agent_core/runtime/scroll/animation.hpp"
#include "agent_core/runtime/support.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::runtime::scroll {
namespace {

using button::PressSource;

using namespace std::chrono_literals;

// Fixed base for the made-up times, so that frame times can be compared exactly.
const Clock::time_point t0 = Clock::time_point() + 1000s;
const PressSource mouse_a = PressSource::hook(1);
const PressSource mouse_b = PressSource::hook(2);

ScrollInput smooth_in(Clock::time_point at, double dy, PressSource source = mouse_a, std::uint64_t epoch = 0) {
  return ScrollInput{ScrollTiming::smooth(at), epoch, std::move(source), 0, dy};
}

// The expected easing, worked out apart from the tested code: 0 gives 0, 0.5 gives 0.25 * 2 = 0.5,
// and 1 gives 1.
double smoothstep(double u) { return u * u * (3 - 2 * u); }
double sum_y(const std::vector<Vec2>& v) {
  double s = 0;
  for (const auto& d : v) s += d.y;
  return s;
}

TEST(ScrollState, OneSmoothInputIsEmittedInFramesAlongTheCurve) {
  ScrollState state(0, true);
  std::vector<Vec2> out;
  state.input(smooth_in(t0, 1.0), out);
  EXPECT_TRUE(out.empty()) << "nothing before the first frame";

  std::vector<Clock::time_point> frames;
  double emitted = 0;
  // Ticks exactly when each frame is due; the loop ends once the finished animation is gone and no
  // next frame is left.
  while (auto next = state.next_frame()) {
    frames.push_back(*next);
    out.clear();
    state.tick(*next, out);
    ASSERT_EQ(out.size(), 1u);
    // Progress through the 100 ms segment, capped at 1. At 8 ms, u is 0.08 and the curve stands at
    // 0.0064 * 2.84 = 0.018176; each delta is the curve point less what has already gone out.
    const double u = std::min(1.0, std::chrono::duration<double>(*next - t0).count() / 0.1);
    EXPECT_NEAR(out[0].y, smoothstep(u) - emitted, 1e-12);
    emitted += out[0].y;
  }
  std::vector<Clock::time_point> expected;
  // Twelve frames fall on 8 to 96 ms. The next would be at 104, past the end, so the last one
  // comes at 100 instead.
  for (int ms = 8; ms <= 96; ms += 8) expected.push_back(t0 + std::chrono::milliseconds(ms));
  expected.push_back(t0 + 100ms);
  EXPECT_EQ(frames, expected);
  EXPECT_EQ(state.animations(), 0u);
}

TEST(ScrollState, LateFramesCoverMoreOfTheCurveAndTheLastLandsExactly) {
  ScrollState state(0, true);
  std::vector<Vec2> out;
  state.input(smooth_in(t0, 3.0), out);
  state.tick(t0 + 41ms, out);  // a busy worker missed four frames
  // Frames keep to the 8 ms grid counted from the start: after a tick at 41 the next is 48, not
  // 49.
  EXPECT_EQ(state.next_frame(), t0 + 48ms);
  state.tick(t0 + 99ms, out);
  EXPECT_EQ(state.next_frame(), t0 + 100ms);
  state.tick(t0 + 100ms, out);
  EXPECT_EQ(out.size(), 3u);
  // A separate animation stepped straight to its end must land on exactly 3.0. The sum below adds
  // three differences and may carry rounding, so it gets the looser comparison.
  ScrollAnimation a{{}, {}, {0, 3.0}, t0, t0};
  step(a, t0 + 100ms, ScrollTimings{});
  EXPECT_EQ(a.position.y, 3.0);
  EXPECT_DOUBLE_EQ(sum_y(out), 3.0);
}

TEST(ScrollState, MergeContinuesFromTheEasedPoint) {
  ScrollState state(0, true);
  std::vector<Vec2> out;
  state.input(smooth_in(t0, 1.0), out);
  state.tick(t0 + 48ms, out);
  out.clear();
  state.input(smooth_in(t0 + 50ms, 1.0), out);
  ASSERT_EQ(out.size(), 1u);
  // At 50 ms the first segment is at 0.5, and 0.470016 went out at 48 ms, so the new input first
  // emits 0.029984. The merged target is 2.0, and a new 100 ms segment starts at 50, which puts
  // its first frame at 58.
  const double p = smoothstep(0.5);
  EXPECT_NEAR(out[0].y, p - smoothstep(0.48), 1e-12) << "the curve up to now goes out at once";
  EXPECT_EQ(state.next_frame(), t0 + 58ms);

  out.clear();
  state.tick(t0 + 100ms, out);  // halfway through the new segment
  // The new segment covers the remaining 1.5, so half of the curve gives 0.75.
  EXPECT_NEAR(sum_y(out), smoothstep(0.5) * (2.0 - p), 1e-12);
  while (auto next = state.next_frame()) state.tick(*next, out);
  // `p` stands for what went out before the merge and with it, since `out` was cleared after that.
  EXPECT_NEAR(p + sum_y(out), 2.0, 1e-12);
}

TEST(ScrollState, InputAfterTheSegmentEndedFinishesItFirst) {
  ScrollState state(0, true);
  std::vector<Vec2> out;
  state.input(smooth_in(t0, 1.0), out);
  state.tick(t0 + 96ms, out);
  const double before = sum_y(out);
  out.clear();
  // The old segment is over at 100 ms but its final tick hasn't run. The input must emit that
  // remainder first, or part of the old 1.0 would be lost or blended into the new segment.
  state.input(smooth_in(t0 + 100ms, 2.0), out);  // before the last frame ran
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(before + out[0].y, 1.0);
  EXPECT_EQ(state.next_frame(), t0 + 108ms);
}

TEST(ScrollState, SourcesAnimateApartAndImmediateDropsTheRest) {
  ScrollState state(0, true);
  std::vector<Vec2> out;
  state.input(smooth_in(t0, 1.0, mouse_a), out);
  state.input(smooth_in(t0 + 4ms, -1.0, mouse_b), out);
  EXPECT_EQ(state.animations(), 2u);
  // Mouse B started at 4 ms, so its first frame is due at 12.
  state.tick(t0 + 8ms, out);
  EXPECT_EQ(out.size(), 1u) << "only the source whose frame is due";

  out.clear();
  // The immediate delta goes out whole and the unfinished rest of mouse A's animation is dropped,
  // not added; mouse B's animation stays.
  state.input(ScrollInput{ScrollTiming::immediate(), 0, mouse_a, 0.5, 2.0}, out);
  EXPECT_EQ(out, (std::vector<Vec2>{{0.5, 2.0}}));
  EXPECT_EQ(state.animations(), 1u);
}

TEST(ScrollState, EpochsSmoothSwitchAndForgottenSessionsDiscard) {
  auto key = std::make_shared<const std::string>("dev");
  struct Case {
    std::string name;
    std::function<void(ScrollState&)> change;
    ScrollInput next;
    std::size_t emitted;  // deltas out of `next`, at once
    std::size_t left;     // animations afterwards
  };
  // Every case starts at epoch 0 with smooth on and one animation of mouse A. `left` therefore
  // tells whether the change ended that animation: 0 after an epoch raise or smooth going off, 1
  // after a forget, which concerns only the session.
  const std::vector<Case> cases = {
      {"epoch raised: old inputs and animations go", [](ScrollState& s) { s.observe(1, true); },
       ScrollInput{ScrollTiming::immediate(), 0, mouse_b, 0, 1}, 0, 0},
      {"epoch raised: new inputs go through", [](ScrollState& s) { s.observe(1, true); },
       ScrollInput{ScrollTiming::immediate(), 1, mouse_b, 0, 1}, 1, 0},
      {"smooth switched off: smooth inputs are dropped", [](ScrollState& s) { s.observe(0, false); },
       smooth_in(t0 + 10ms, 1.0), 0, 0},
      {"smooth switched off: immediate inputs go through", [](ScrollState& s) { s.observe(0, false); },
       ScrollInput{ScrollTiming::immediate(), 0, mouse_b, 1, 0}, 1, 0},
      {"session forgotten at 5 drops 5", [&](ScrollState& s) { s.forget_session({key, 5, 0}); },
       ScrollInput{ScrollTiming::immediate(), 0, PressSource::session(key, 5), 0, 1}, 0, 1},
      {"session forgotten at 5 keeps 6", [&](ScrollState& s) { s.forget_session({key, 5, 0}); },
       ScrollInput{ScrollTiming::immediate(), 0, PressSource::session(key, 6), 0, 1}, 1, 1},
      {"a forget sent in another epoch counts for nothing", [&](ScrollState& s) { s.forget_session({key, 5, 3}); },
       ScrollInput{ScrollTiming::immediate(), 0, PressSource::session(key, 5), 0, 1}, 1, 1},
      {"an epoch raise forgets the forgotten", [&](ScrollState& s) {
         // The order matters: the forget is recorded under epoch 0 and the raise then clears it,
         // so session 5 gets through with an epoch 1 input.
         s.forget_session({key, 5, 0});
         s.observe(1, true);
       },
       ScrollInput{ScrollTiming::immediate(), 1, PressSource::session(key, 5), 0, 1}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollState state(0, true);
    std::vector<Vec2> out;
    // A smooth input emits nothing at once, so whatever is in `out` afterwards comes from `next`.
    state.input(smooth_in(t0, 1.0), out);  // a running animation of mouse A
    c.change(state);
    state.input(c.next, out);
    EXPECT_EQ(out.size(), c.emitted);
    EXPECT_EQ(state.animations(), c.left);
  }
}

// Records emitted deltas; the first one can be held until `open`.
struct Emitted {
  std::mutex m;
  std::condition_variable cv;
  std::vector<core::ScrollDelta> deltas;
  bool hold_first = false;
  bool open_ = true;

  ScrollEmitter emitter() {
    return [this](core::ScrollDelta d) {
      std::unique_lock lock(m);
      deltas.push_back(d);
      cv.notify_all();
      // Notifies before blocking, so a test can see the first delta while the worker is still
      // inside emit. The wait releases the mutex, which lets wait(), copy() and open() go on
      // meanwhile.
      if (hold_first && deltas.size() == 1) cv.wait(lock, [&] { return open_; });
    };
  }
  // Takes no lock, so call it before the worker starts.
  void hold() {
    hold_first = true;
    open_ = false;
  }
  void open() {
    std::lock_guard lock(m);
    open_ = true;
    cv.notify_all();
  }
  bool wait(std::function<bool(const std::vector<core::ScrollDelta>&)> pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, test::kGenerous, [&] { return pred(deltas); });
  }
  std::vector<core::ScrollDelta> copy() {
    std::lock_guard lock(m);
    return deltas;
  }
};

const ScrollTimings roomy{100ms, 8ms, 20s};

TEST(ScrollWorker, SmoothInputReachesItsTargetThroughTimedFrames) {
  Emitted e;
  auto w = ScrollWorker::start(preferences::cell(preferences::pack(true, 14)), e.emitter(), roomy).value();
  ASSERT_TRUE(w.producer().submit(mouse_a, ScrollTiming::smooth(Clock::now()), 0, 2.0));
  ASSERT_TRUE(e.wait([](const auto& d) {
    double s = 0;
    for (const auto& x : d) s += x.y;
    return std::abs(s - 2.0) < 1e-9;
  }));
  w.shutdown();
  for (const auto& d : e.copy()) {
    EXPECT_EQ(d.unit, core::ScrollUnit::Lines);
    // The number of timed frames depends on scheduling, so only the total, the unit and the
    // absence of empty deltas are checked.
    EXPECT_NE(d.y, 0.0);
  }
}

TEST(ScrollWorker, FullQueueRejectsAndRaisedEpochDropsWhatWasQueued) {
  log::ScopedCapture logs;
  Emitted e;
  e.hold();
  auto w = ScrollWorker::start(preferences::cell(preferences::pack(false, 14)), e.emitter(), roomy).value();
  const auto& p = w.producer();
  ASSERT_TRUE(p.submit(mouse_a, ScrollTiming::immediate(), 0, 1));
  ASSERT_TRUE(e.wait([](const auto& d) { return d.size() == 1; }));  // the worker is inside emit
  // The blocked worker has already taken the first input off the queue, so exactly kQueueCapacity
  // more fit and the next is refused.
  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_TRUE(p.submit(mouse_a, ScrollTiming::immediate(), 0, 1));
  EXPECT_FALSE(p.submit(mouse_a, ScrollTiming::immediate(), 0, 1));
  EXPECT_EQ(logs.count("scroll output queue full — input rejected", kTarget), 1u);

  p.invalidate();  // the hook went: what it queued is void
  e.open();
  while (!p.submit(mouse_b, ScrollTiming::immediate(), 3, 0)) std::this_thread::yield();  // until it drains
  // Just two deltas: the one held in emit and mouse B's. The queued inputs carry the old epoch and
  // are dropped as the queue drains.
  ASSERT_TRUE(e.wait([](const auto& d) { return d.size() == 2; }));
  EXPECT_EQ(e.copy()[1].x, 3.0);
  w.shutdown();
  EXPECT_EQ(logs.count("smooth-scroll worker did not shut down before the deadline"), 0u);
}

TEST(ScrollWorker, ForgetThroughTheControlChannelOvertakesAFullQueue) {
  Emitted e;
  e.hold();
  auto key = std::make_shared<const std::string>("dev");
  auto w = ScrollWorker::start(preferences::cell(preferences::pack(false, 14)), e.emitter(), roomy).value();
  const auto& p = w.producer();
  ASSERT_TRUE(p.submit(mouse_a, ScrollTiming::immediate(), 0, 1));
  ASSERT_TRUE(e.wait([](const auto& d) { return d.size() == 1; }));
  ASSERT_TRUE(p.submit(PressSource::session(key, 5), ScrollTiming::immediate(), 0, 5));
  ASSERT_TRUE(p.submit(PressSource::session(key, 6), ScrollTiming::immediate(), 0, 6));
  // Each wake takes up a queue slot but emits nothing; with the two session inputs they fill the
  // queue.
  for (std::size_t i = 2; i < kQueueCapacity; ++i) p.wake();
  p.forget_source(PressSource::session(key, 5));  // the queue is full
  e.open();
  while (!p.submit(mouse_a, ScrollTiming::immediate(), 0, 7)) std::this_thread::yield();
  ASSERT_TRUE(e.wait([](const auto& d) { return d.size() == 3; }));
  auto got = e.copy();
  // Session 5's input was queued before the forget and is still dropped, while session 6's passes.
  EXPECT_EQ(got[1].y, 6.0);
  EXPECT_EQ(got[2].y, 7.0);
}

TEST(ScrollWorker, ShutdownJoinsOnceAndLaterSubmitsFindNoWorker) {
  log::ScopedCapture logs;
  auto w = ScrollWorker::start(preferences::cell(preferences::pack(true, 14)), [](core::ScrollDelta) {}, roomy).value();
  // A copy of the producer, used after shutdown to show that it then reports disabled and refuses
  // input.
  const ScrollProducer p = w.producer();
  EXPECT_TRUE(p.enabled());
  w.shutdown();
  w.shutdown();
  EXPECT_FALSE(p.enabled());
  EXPECT_FALSE(p.submit(mouse_a, ScrollTiming::immediate(), 0, 1));
  EXPECT_EQ(logs.count("scroll output worker unavailable — input rejected", kTarget), 1u);
  EXPECT_EQ(logs.count("smooth-scroll worker did not shut down before the deadline"), 0u);
  EXPECT_EQ(logs.count("smooth-scroll worker panicked during shutdown"), 0u);
}

}  // namespace
}  // namespace quillfen::agent_core::runtime::scroll
