// The agent's pairing requests and the event task, with the real receiver
// access, the real watcher over scripted sessions, and a recording publisher.
#include "agent_core/pairing/requests.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent_core/pairing/scripted.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::pairing {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Rejection = ipc::PairingRejection;
using ipc::PairingState;
namespace dp = device::pairing;

// Result slot for a coroutine spawned on the context: empty while it runs, filled by its
// completion handler. This lets a test look at a start that is still waiting.
template <class T>
struct Async {
  std::optional<T> value;
  bool done() const { return value.has_value(); }
};

// Fixture that joins the parts by queues: requests send commands to the watcher, the watcher runs
// scripted sessions and sends their events to the event task, and that task updates the shared
// state, the observable and the queue that next() reads. It is all driven by one io_context, so
// spawned work moves on only while a helper runs that context.
struct Requests : ::testing::Test {
  Requests() {
    // With a leftover result in place, a later check for an absent state proves that something
    // cleared it; starting from absent, it would pass without any write.
    observable.set_pairing(PairingState{PairingState::Paired{9}});  // anything but absent
    // The watcher's queue ends are parked here, so that a test can choose between starting the
    // watcher and dropping them.
    watcher_commands.emplace(std::move(cmd.second));
    watcher_events.emplace(std::move(ev.first));
    asio::co_spawn(ctx, run_event_task(std::move(ev.second), handles.state, observable, std::move(up.first)),
                   asio::detached);
  }
  // The real watcher over scripted sessions.
  void start_watcher() {
    // Call this at most once per test: it dereferences both parked ends and then empties them.
    asio::co_spawn(ctx, watchers::pairing::watch_pairing(std::move(*watcher_commands), std::move(*watcher_events),
                                                         script.runner()),
                   asio::detached);
    watcher_commands.reset();
    watcher_events.reset();
  }
  PairingRequests& requests() {
    // Built on first use and then kept, so that later calls in a test go through the same object.
    if (!req) req.emplace(handles);
    return *req;
  }
  // Spawns the start without running the context, so several can be pending together. The handler
  // holds its own reference to the slot, which stays valid even if the test lets go of it.
  std::shared_ptr<Async<std::expected<void, Rejection>>> start(std::optional<std::string> uid = std::nullopt) {
    auto out = std::make_shared<Async<std::expected<void, Rejection>>>();
    asio::co_spawn(ctx, requests().start_pairing(std::move(uid)), [out](std::exception_ptr, auto r) { out->value = r; });
    return out;
  }
  // Runs the context until one update is there or the wait for it ends, which gives nullopt.
  std::optional<ipc::PairingEvent> next() { return kit::run_awaitable(ctx, requests().next_pairing()); }
  // Wait for this before indexing script.sessions: session(1) must hold before sessions[0] may be
  // used.
  bool session(std::size_t n) { return run_until(ctx, [&] { return script.sessions.size() >= n; }); }
  // Counts pairing's claims on the receiver, not capture's holds: it can be 0 while a capture hold
  // from shared() is alive, and 1 while a start still waits for that hold to go.
  std::uint64_t held_claims() const { return handles.receiver_access.claims()[0]; }
  bool idle() {
    std::lock_guard lock(handles.state->mutex);
    return std::holds_alternative<PairingSessionState::Idle>(handles.state->state.owner);
  }

  asio::io_context ctx;
  Script script;
  observable::Observable observable = observable::Observable::create();
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  std::pair<rt::UnboundedSender<PairingCommand>, rt::MpscReceiver<PairingCommand>> cmd =
      rt::unbounded_mpsc<PairingCommand>();
  std::pair<rt::UnboundedSender<SessionEvent>, rt::MpscReceiver<SessionEvent>> ev = rt::unbounded_mpsc<SessionEvent>();
  std::pair<rt::UnboundedSender<TaggedUpdate>, rt::MpscReceiver<TaggedUpdate>> up = rt::unbounded_mpsc<TaggedUpdate>();
  // Takes the command sender and the update receiver out of the pairs above, so those pairs must
  // be declared before it; members are initialized in declaration order.
  PairingHandles handles{std::make_shared<SharedPairingState>(),
                         std::move(cmd.first),
                         std::make_shared<UpdateQueue>(std::move(up.second)),
                         observable,
                         {},
                         gate.second,
                         nullptr,
                         {},
                         PairingTimings{300ms, 300ms}};
  std::optional<rt::MpscReceiver<PairingCommand>> watcher_commands;
  std::optional<rt::UnboundedSender<SessionEvent>> watcher_events;
  std::optional<PairingRequests> req;
};

// The first byte alone tells devices apart: device_at(1, ...) has the address {1, 2, 3, 4, 5, 6}
// that the tests pass to pair_device.
dp::DiscoveredDevice device_at(std::uint8_t first, std::string name) {
  return dp::DiscoveredDevice{std::move(name), {first, 2, 3, 4, 5, 6}, 2, 0};
}
PairingEvent discovered(dp::DiscoveredDevice d) { return PairingEvent{PairingEvent::DeviceDiscovered{std::move(d)}}; }

TEST_F(Requests, TwoStartsAtOnceAdmitOne) {
  start_watcher();
  // This hold keeps the first start waiting, so the second arrives while the first is admitted but
  // has no session yet.
  auto capture_hold = kit::run_awaitable(ctx, handles.receiver_access.shared());  // a capture session
  log::ScopedCapture capture;
  auto first = start();
  auto second = start();
  ASSERT_TRUE(run_until(ctx, [&] { return second->done(); }));
  EXPECT_EQ(*second->value, std::unexpected(Rejection::SessionActive));
  EXPECT_EQ(capture.count("pairing start requested while a session is already active", kTarget), 1u);
  EXPECT_FALSE(first->done());  // still waiting for the receiver
  { auto released = std::move(capture_hold); }
  // Moving the hold into the inner block's local destroyed it at the closing brace, which lets the
  // first start go on.
  ASSERT_TRUE(run_until(ctx, [&] { return first->done(); }));
  EXPECT_TRUE(*first->value);
  ASSERT_TRUE(session(1));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Starting{}});
  // The claim outlasts the start call: it belongs to the running session, so capture stays away
  // until that ends.
  EXPECT_EQ(held_claims(), 1u);
}

TEST_F(Requests, ReceiverNotFreedInTimeRefusesTheStartAndFreesTheAdmission) {
  start_watcher();
  auto capture_hold = kit::run_awaitable(ctx, handles.receiver_access.shared());
  log::ScopedCapture capture;
  // The hold is kept past the whole call, so the start has to give up by its own time limit, set
  // to 300ms in the fixture.
  auto r = kit::run_awaitable(ctx, requests().start_pairing(std::nullopt));
  EXPECT_EQ(r, std::unexpected(Rejection::ReceiverBusy));
  EXPECT_EQ(capture.count("timed out waiting for receiver capture to stop; pairing not started", kTarget), 1u);
  // Both the admission and the claim must be given back. A leftover admission would turn the next
  // start away as SessionActive, and a leftover claim would keep capture off the receiver.
  EXPECT_TRUE(idle());
  EXPECT_EQ(held_claims(), 0u);
  { auto released = std::move(capture_hold); }
  // The refused admission used id 0.
  EXPECT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  ASSERT_TRUE(session(1));
}

TEST_F(Requests, SuspendedDeviceIoRefusesAtOnce) {
  start_watcher();
  // No capture hold exists here, so the refusals come from the gate and not from a wait that ran
  // out. The unpair request reports it in its own failure type.
  gate.first.set_suspended(true);
  EXPECT_EQ(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)), std::unexpected(Rejection::ReceiverBusy));
  auto r = kit::run_awaitable(ctx, requests().unpair_device(core::hid::route::DeviceRoute{
                                       core::hid::route::DeviceRoute::Bolt{"X", 1}}));
  EXPECT_EQ(r, std::unexpected(ipc::PairingFailure{ipc::PairingFailure::ReceiverBusy{}}));
  EXPECT_EQ(held_claims(), 0u);
}

// A cancel while the start waits for the receiver ends the admission: the
// start must not open a receiver after the client heard "cancelled".
TEST_F(Requests, CancelWhileAdmittedStopsTheStart) {
  start_watcher();
  auto capture_hold = kit::run_awaitable(ctx, handles.receiver_access.shared());
  log::ScopedCapture capture;
  auto waiting = start();
  // A claim count of 1 shows that the start was admitted and is waiting for the receiver, which is
  // the moment the cancel has to hit.
  ASSERT_TRUE(run_until(ctx, [&] { return held_claims() == 1; }));
  EXPECT_TRUE(requests().cancel_pairing());
  // With no session open there is none to wait for, so the cancel clears the published state
  // itself. Once a session runs, its terminal event does that.
  EXPECT_EQ(observable.snapshot().pairing, std::nullopt);
  { auto released = std::move(capture_hold); }
  ASSERT_TRUE(run_until(ctx, [&] { return waiting->done(); }));
  // The start gets the receiver after the release, finds that its admission is gone and stops
  // before it sends anything to the watcher.
  EXPECT_EQ(*waiting->value, std::unexpected(Rejection::WatcherUnavailable));
  const auto warns = capture.find("pairing admission changed before activation", kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::to_text(*warns[0].field("session")), "PairingSessionId(0)");
  // Runs whatever is still ready, so that a session opened late would show up in the check below.
  // A stopped io_context runs nothing more until it is restarted.
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(script.sessions.empty());
  EXPECT_EQ(held_claims(), 0u);
}

TEST_F(Requests, DiscoveryPairAndPasskeyFollowTheSession) {
  start_watcher();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  ASSERT_TRUE(session(1));
  auto& s = *script.sessions[0];
  // The session is running but has reported no device yet, so even a well-formed address is
  // refused.
  EXPECT_EQ(requests().pair_device({1, 2, 3, 4, 5, 6}), std::unexpected(Rejection::UnknownDevice));

  s.emit(started());
  s.emit(discovered(device_at(1, "first")));
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::Started{}}));
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::DeviceDiscovered{{{1, 2, 3, 4, 5, 6}, "first"}}}));
  // Taken before the repeat, to show that the repeat publishes nothing.
  const auto before = observable.revision();
  auto again = device_at(1, "renamed");
  // A different auth_method makes the two records unequal, so the check on the sent Pair command
  // can tell which one was kept.
  again.auth_method = 1;
  s.emit(discovered(again));
  // The repeat still arrives as an update; it is the published list and its revision that stay as
  // they were.
  ASSERT_TRUE(next());
  // One entry with its first name, and nobody told of the repeat.
  EXPECT_EQ(observable.snapshot().pairing, (PairingState{PairingState::Discovering{{{{1, 2, 3, 4, 5, 6}, "first"}}}}));
  EXPECT_EQ(observable.revision(), before);

  EXPECT_TRUE(requests().pair_device({1, 2, 3, 4, 5, 6}));
  // Pairing is published by the request itself, before the session has received the command.
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Pairing{}});
  std::optional<SessionControl> sent;
  // try_recv takes the command out of the queue, so the predicate has to save it for the check
  // after the wait.
  ASSERT_TRUE(run_until(ctx, [&] {
    if (auto c = s.control.try_recv()) sent = std::move(*c);
    return sent.has_value();
  }));
  EXPECT_EQ(std::get<SessionControl::Pair>(sent->value).device, again);  // the latest record

  // After a pair request, discoveries are no longer published.
  s.emit(discovered(device_at(7, "late")));
  const dp::Passkey key{dp::Passkey::Digits{"123456"}};
  s.emit(PairingEvent{PairingEvent::PasskeyRequested{key}});
  // The passkey is the very next update, so the late discovery was left out of the update queue as
  // well as the published state.
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::Passkey{key}}));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Passkey{key}});

  s.emit(paired(3));
  s.end();
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::Paired{3}}));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Paired{3}});
  // Checked straight after next() returned Paired: by the time a client can read the result, the
  // session must have given up both its ownership and its claim.
  EXPECT_TRUE(idle());
  EXPECT_EQ(held_claims(), 0u);
  EXPECT_EQ(requests().pair_device({1, 2, 3, 4, 5, 6}), std::unexpected(Rejection::NoActiveSession));
}

TEST_F(Requests, CancelledSessionClearsTheStateAndLaterSessionsHideEarlierUpdates) {
  start_watcher();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  ASSERT_TRUE(session(1));
  // For a running session a cancel is a command sent to it. Ownership stays with the session until
  // its terminal event comes back.
  EXPECT_TRUE(requests().cancel_pairing());
  ASSERT_TRUE(run_until(ctx, [&] {
    auto c = script.sessions[0]->control.try_recv();
    return c && std::holds_alternative<SessionControl::Cancel>(c->value);
  }));
  EXPECT_FALSE(idle());  // until the session says so
  script.sessions[0]->emit(failed(PairingError::Cancelled{}));
  script.sessions[0]->end(std::unexpected(PairingError(PairingError::Cancelled{})));
  ASSERT_TRUE(run_until(ctx, [&] { return idle(); }));
  // A cancelled session leaves no result behind, unlike other failures, which stay published.
  EXPECT_EQ(observable.snapshot().pairing, std::nullopt);
  // Nobody read session 0's Failed; a client of session 1 must not get it.
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  ASSERT_TRUE(session(2));
  script.sessions[1]->emit(started());
  // Session 0's Failed is still queued ahead of this Started. Updates carry their session, so the
  // older one is skipped and the first thing read is session 1's.
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::Started{}}));
  EXPECT_EQ(next(), std::nullopt);  // nothing more within the wait
}

TEST_F(Requests, FailedSessionStaysPublishedUntilTheNextStart) {
  start_watcher();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  ASSERT_TRUE(session(1));
  script.sessions[0]->emit(failed(PairingError::MalformedNotification{dp::kPasskeyDigits}));
  script.sessions[0]->end(std::unexpected(PairingError(PairingError::MalformedNotification{dp::kPasskeyDigits})));
  const ipc::PairingFailure failure{ipc::PairingFailure::Message{"malformed pairing notification (passkey digits)"}};
  // The session's error reaches clients as message text, and the update and the published state
  // carry the same failure.
  EXPECT_EQ(next(), (ipc::PairingEvent{ipc::PairingEvent::Failed{failure}}));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Failed{failure}});
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  // The old failure gives way as soon as the next start succeeds, before its session has sent any
  // event.
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Starting{}});
}

TEST_F(Requests, ClosedWatcherQueueMakesPairingUnavailable) {
  // Destroying the receiving end closes the command queue, so the start is admitted and gets the
  // receiver but cannot hand its command over. It then has to undo both, and clear the published
  // state.
  watcher_commands.reset();  // the watcher never started
  log::ScopedCapture capture;
  EXPECT_EQ(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)),
            std::unexpected(Rejection::WatcherUnavailable));
  EXPECT_EQ(capture.count("could not start pairing session; pairing watcher is unavailable", kTarget), 1u);
  EXPECT_EQ(observable.snapshot().pairing, std::nullopt);
  EXPECT_TRUE(idle());
  EXPECT_EQ(held_claims(), 0u);
}

// A capture session steps aside while pairing holds the receiver and comes
// back after the terminal event.
TEST_F(Requests, CaptureStopsForPairingAndReArmsAfterIt) {
  start_watcher();
  struct Capture {
    bool holding = false;
    int arms = 0;
  };
  // Shared with the detached coroutine, which loops without end and so cannot rely on the test's
  // locals.
  auto capture = std::make_shared<Capture>();
  auto access = handles.receiver_access;
  // The lambda is passed uncalled, so co_spawn keeps it and its captures alive for as long as the
  // coroutine runs.
  asio::co_spawn(
      ctx,
      [access, capture]() -> asio::awaitable<void> {
        // Subscribed once before the loop, so a claim that changes between two waits is still
        // noticed.
        auto claims = access.subscribe();
        for (;;) {
          while (claims.borrow()->at(0) != 0) co_await claims.changed();
          // Held for one round of the loop. The end of the round destroys it, and that release is
          // what a waiting start needs.
          auto held = co_await access.shared();
          capture->holding = true;
          ++capture->arms;
          while (claims.borrow()->at(0) == 0) co_await claims.changed();
          capture->holding = false;
        }
      },
      asio::detached);
  ASSERT_TRUE(run_until(ctx, [&] { return capture->holding; }));
  ASSERT_TRUE(kit::run_awaitable(ctx, requests().start_pairing(std::nullopt)));
  // A successful start means capture has already let go, since pairing cannot get the receiver
  // before that.
  EXPECT_FALSE(capture->holding);
  ASSERT_TRUE(session(1));
  script.sessions[0]->emit(paired(1));
  script.sessions[0]->end();
  ASSERT_TRUE(run_until(ctx, [&] { return capture->holding; }));
  // One arm before pairing and one after it. A higher count would mean that capture took the
  // receiver again without need.
  EXPECT_EQ(capture->arms, 2);
}

}  // namespace
}  // namespace quillfen::agent_core::pairing
