// The gesture watcher's cost per captured input: `handle_manager_event` for a
// bound button (press and release) and for a thumb-wheel turn, through the
// real lifecycle and scroll workers, beside a bare `try_send` on a 128-entry
// queue in the same run. Each batch stays well inside the queues, and the
// workers drain between batches, outside the timed part; the log keeps the
// agent's default "info" filter, so the dispatch's DEBUG lines cost nothing.
// The `_dispatch_only` rows give every output to a no-op, showing the
// dispatch's own share beside the workers' hand-off.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "agent_core/watchers/gesture/dispatch.hpp"
#include "hid/device_io.hpp"
#include "log/log.hpp"
#include "rt/mpsc.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent_core;
using namespace quillfen::agent_core::watchers::gesture;
using quillfen::agent_core::runtime::button::PressTicket;
using quillfen::agent_core::watchers::capture_common::make_session_source;
using quillfen::agent_core::watchers::capture_common::SessionSource;
using quillfen::core::binding::ActionKind;
using quillfen::device::session::gesture::accum::CaptureInput;

using Clock = std::chrono::steady_clock;
using core::binding::ActionKind;
using Form = core::binding::BindingButton::Form;
using device::session::gesture::accum::CaptureTag;

// A press batch sends 32 presses and 32 releases, so 64 entries go to the bare queue of 128 before
// the loop waits for it to drain. At 65 inputs the 130 entries could overfill that queue and
// try_send would abort the run.
constexpr int kBatch = 32;  // inputs per timed batch; a press counts two events

// Ends each bound action in a counter instead of a real side effect. The benchmark thread reads
// `executed` to learn when the lifecycle worker has caught up, so a batch never starts on top of
// the previous one.
struct CountingEffects final : runtime::button::LifecycleEffects {
  std::atomic<std::uint64_t> executed{0};
  void execute(const core::binding::Action&, std::optional<std::string_view>, const runtime::CapturedTarget&) override {
    // The release increment pairs with the acquire load in wait_for.
    executed.fetch_add(1, std::memory_order_release);
  }
  // Lets each action through, since one held back here would leave `executed` short and wait_for
  // spinning.
  runtime::TargetVerdict recheck(const runtime::CapturedTarget&, const core::binding::Action&) override {
    return runtime::TargetVerdict::proceed();
  }
  void update_held(std::optional<core::binding::KeyChord>, std::optional<core::binding::KeyChord>) override {}
};

// `target` is a running total, because the counters are never reset between batches. There is no
// timeout, so each awaited input has to produce its increment or the loop does not end.
void wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The dispatch's own share: every output a no-op.
struct NoOutputs final : DispatchOutputs {
  // Kept as a member because thumbwheel_directions() hands out a reference to it; the state
  // therefore carries over from one turn to the next.
  runtime::scroll::ThumbwheelDirections directions;
  std::optional<PressTicket> press(const SessionSource&, core::binding::BindingButton, const core::binding::Binding*,
                                   const runtime::CapturedTarget&) override {
    // No worker stands behind this sink, so there is no press to give a ticket for.
    return std::nullopt;
  }
  void release(const SessionSource&, core::binding::BindingButton) override {}
  void press_pending(const SessionSource&, core::binding::BindingButton, const core::binding::Binding*,
                     const runtime::CapturedTarget&) override {}
  bool resolve_gesture(const PressTicket&, const core::binding::Action&) override { return true; }
  void end_source(const SessionSource&) override {}
  bool scroll_enabled() const override { return true; }
  // The same 14 goes into the packed preferences of the real scroll worker below.
  std::uint8_t scroll_preferences() const override { return 14; }
  bool submit_scroll(const SessionSource&, runtime::scroll::ScrollTiming, double, double) override { return true; }
  void cancel_scroll(const SessionSource&) override {}
  runtime::scroll::ThumbwheelDirections& thumbwheel_directions() override { return directions; }
  void execute_action(const core::binding::Action&, std::string_view, const runtime::CapturedTarget&) override {}
  void emit_scroll(core::ScrollDelta) override {}
};

enum class Input { Press, Turn };
enum class Outputs { Workers, None };

// Each iteration times a batch of dispatches, then a batch of bare sends, then waits untimed until
// the consumers have taken everything. Only the dispatch time is reported as the iteration time;
// the bare time appears through the counters. The setup builds both workers even for the rows that
// send nothing to them.
void BM_HandleManagerEvent(benchmark::State& state, Input kind, Outputs outputs) {
  log::install(log::Filter::from_env(nullptr), {});
  auto effects = std::make_shared<CountingEffects>();
  // Declared ahead of the scroll worker, whose callback holds a reference to it from another
  // thread and must not outlive it.
  std::atomic<std::uint64_t> emitted{0};
  auto buttons = runtime::button::ButtonLifecycleWorker::start(effects).value();
  auto scrolling = runtime::scroll::ScrollWorker::start(runtime::scroll::preferences::cell(runtime::scroll::preferences::pack(false, 14)),
                                                         [&](core::ScrollDelta) { emitted.fetch_add(1); })
                       .value();
  // The receiving end is never read here, but the binding keeps it alive for the whole run.
  auto [ring_tx, ring_rx] = rt::unbounded_mpsc<runtime::ActionRingTrigger>();
  auto gate = hid::device_io::make_gate();
  runtime::ActionExecutor executor{orchestrator::make_shared_table<orchestrator::DpiCycle>(),
                                   {{}, {}, {}, gate.second, {}},
                                   ring_tx,
                                   runtime::PointerQueries::x11(),
                                   std::make_shared<runtime::NavigationDebounce>(),
                                   {},
                                   {}};

  // Back is the one button with a binding, so each press and release of it leads to a single Copy,
  // which CountingEffects counts once.
  orchestrator::BindingFields bindings;
  bindings.config_key = "mouse";
  bindings.tap_bindings[Form::Back] = core::binding::Binding(ActionKind::Copy);
  orchestrator::CapturePlanEntry entry{
      {"mouse-key", {}, core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Bolt{"uid", 1}}, 0}, bindings};
  // Both halves of the watch stay in scope: feed() passes the receiving half to the dispatch, and
  // the plan's only entry is the same `entry` that the active session holds.
  auto plan = rt::watch<orchestrator::CapturePlan>(
      std::make_shared<const std::vector<orchestrator::CapturePlanEntry>>(std::vector{entry}));
  auto holds = rt::watch<device::receiver_access::ReceiverClaims>(device::receiver_access::ReceiverClaims{});

  // The choice of sink is the only difference between the worker rows and the dispatch-only rows;
  // the events and the dispatch state are the same.
  std::shared_ptr<DispatchOutputs> sink = std::make_shared<NoOutputs>();
  if (outputs == Outputs::Workers) sink = std::make_shared<RuntimeOutputs>(buttons.producer(), executor, scrolling.producer());
  DispatchState dispatch{sink, {}, {}, {}, {}, {}};
  auto [stop_tx, stop_rx] = rt::oneshot<device::session::StopCause>();
  const auto source = make_session_source(std::make_shared<const std::string>("mouse"), 1);
  // The session is registered under the key and the source that feed() puts into each event, so
  // the events belong to an active session. The stop sender moves into that session while its
  // receiver stays alive in this function.
  dispatch.sessions.emplace("mouse-key", CaptureSessionEntry{session_state::Active{std::move(stop_tx), entry}, source});

  const auto press = CaptureInput::button(CaptureTag::ButtonPress, Form::Back);
  const auto release = CaptureInput::button(CaptureTag::ButtonRelease, Form::Back);
  const auto turn = CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, 5, 0);  // horizontal: the worker's queue
  auto feed = [&](CaptureInput input) {
    handle_manager_event(dispatch, manager_event::Input{"mouse-key", input, source}, true, holds.second, plan.second);
  };

  // The bare hand-off wakes a thread waiting on its queue, as the workers wait on theirs.
  auto [bare_tx, bare_rx] = rt::mpsc<int>(128);
  std::atomic<std::uint64_t> bare_received{0};
  // The thread owns the receiver and leaves its loop once the channel has no sender and is empty.
  // The lambda is mutable because blocking_recv is called on the captured receiver.
  std::thread bare([rx = std::move(bare_rx), &bare_received]() mutable {
    while (rx.blocking_recv()) bare_received.fetch_add(1, std::memory_order_release);
  });
  double dispatch_ns = 0;
  double bare_ns = 0;
  // Counts inputs over all batches, not events: a press with its release adds one.
  std::uint64_t done = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      if (kind == Input::Press) {
        feed(press);
        feed(release);
      } else {
        feed(turn);
      }
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // A refused send would make the comparison meaningless and leave bare_received short of its
      // target, so the process stops at once.
      if (!bare_tx.try_send(i)) std::abort();
      // Matches the release event, so the bare side also makes 64 hand-offs for a batch of 32
      // presses.
      if (kind == Input::Press && !bare_tx.try_send(i)) std::abort();
    }
    const auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    dispatch_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();

    done += kBatch;
    // One action per press or one emission per turn is expected, so the second batch waits for a
    // total of 64. The no-op sink raises neither counter, and waiting on it would never finish.
    if (outputs == Outputs::Workers) wait_for(kind == Input::Press ? effects->executed : emitted, done);
    // The bare queue carries two entries for each press: after the first batch the target is 64
    // for presses and 32 for turns.
    wait_for(bare_received, kind == Input::Press ? 2 * done : done);
  }
  { auto gone = std::move(bare_tx); }
  // The block above moved the sender into a local and destroyed it, which ends the receiving loop;
  // with the sender still alive this join would block.
  bare.join();
  // Both figures are divided by inputs, so for a press each covers two events or two sends and the
  // ratio compares equal numbers of hand-offs.
  const double inputs = static_cast<double>(done);
  state.counters["dispatch_ns"] = dispatch_ns / inputs;
  state.counters["bare_try_send_ns"] = bare_ns / inputs;
  state.counters["ratio"] = bare_ns > 0 ? dispatch_ns / bare_ns : 0;
  // The workers are stopped while the counters, the executor and the sink they were used with
  // still exist.
  buttons.shutdown();
  scrolling.shutdown();
  // Replaces the filter installed at the top, so benchmarks that run later in this process do not
  // inherit it.
  log::install(log::Filter(), {});
}
BENCHMARK_CAPTURE(BM_HandleManagerEvent, press, Input::Press, Outputs::Workers)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandleManagerEvent, thumbwheel_turn, Input::Turn, Outputs::Workers)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandleManagerEvent, press_dispatch_only, Input::Press, Outputs::None)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_HandleManagerEvent, thumbwheel_turn_dispatch_only, Input::Turn, Outputs::None)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
