// The pairing, light, Actions Ring and observation methods through the real
// socket and the agent's client: a Bolt receiver on the HID bench for
// pairing, an emulated Litra for the light methods, and a Bolt receiver with
// a mouse and a keyboard behind the channel cache for the ring haptics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>

#include "agent/process/run_id.hpp"
#include "agent/server/haptics.hpp"
#include "agent/server/server.hpp"
#include "agent/server/state_methods.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "device/inventory/standalone.hpp"
#include "device/write/haptic.hpp"
#include "hid/bench.hpp"
#include "hidpp/support.hpp"
#include "ipc/client.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::server {
namespace {

namespace fs = std::filesystem;
namespace emu = kit::emulator;
namespace pairing = agent_core::pairing;
using namespace std::chrono_literals;
using agent_core::action_ring::ActionRing;
using agent_core::action_ring::HapticCheckSlot;
using agent_core::action_ring::HapticRequest;
using agent_core::action_ring::RingSession;
using agent_core::action_ring::RingTimings;
using agent_core::observable::Observable;
using agent_core::orchestrator::Orchestrator;
using agent_core::orchestrator::SharedOrchestrator;
using core::binding::ActionKind;
using core::binding::action_ring::RingIcon;
using core::hid::route::DeviceRoute;
using device::DeviceError;
using device::write::litra::LitraCommand;
using hidpp::testing::eventually;
using ipc::AgentRequest;
using ipc::AgentResponse;
using P = core::binding::action_ring::RingPosition;
using Rejection = ipc::PairingRejection;
using U = ipc::PairingEvent;
using Report = std::vector<std::uint8_t>;

// Upper bound for waits on background work, not a delay: a poll moves on once its condition holds.
// It has to stay above the slowest thing a test provokes, such as the 3000 ms fault delay or the
// 10 s pulse budget.
constexpr auto kWait = 20s;
// Both routes name one receiver and differ in the slot. The slots must match the pair(1, ...) and
// pair(2, ...) calls in the Agent constructor, or a haptic request for kMouse would address the
// wrong device. The pairing and light tests reuse kMouse as a well-formed route that is no light.
const DeviceRoute kMouse{DeviceRoute::Bolt{"EMUBOLT000000001", 1}};
const DeviceRoute kKeyboard{DeviceRoute::Bolt{"EMUBOLT000000001", 2}};

// A missing field comes back as a marker text, so a comparison fails with a readable message
// instead of dereferencing null.
std::string field(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? log::to_text(*v) : "<absent>";
}

// The stock mouse preset lacks the haptic feature, which the superseded-pulse test uses to make
// each lookup fail. Here the feature is added, and the two arguments set the firmware state that
// the check at ring opening finds.
emu::DeviceSpec haptic_mouse(bool enabled, std::uint8_t intensity) {
  auto spec = emu::presets::mouse();
  spec.features.push_back(emu::Feature{emu::feature::kHapticFeedback, 0, 0});
  spec.haptics_enabled = enabled;
  spec.haptic_intensity = intensity;
  return spec;
}

// One call of the fixture's ring_actions callback, stored on a runtime thread and read by the test
// through ran().
struct Executed {
  core::binding::Action action;
  std::optional<std::string> device_key;
  bool ring_closed = false;  // as published while the action ran
};

// A complete agent in the test process. The constructor wires the emulated devices to the pairing,
// light and ring services, hands them to an AgentServer and starts it on a socket below a private
// home. Tests act from both ends: call() sends requests through that socket, while the public
// members let them change device or service state directly and see what arrived. Member order
// matters, since several initialisers read earlier members.
struct Agent {
  // The first timing is the budget of a pulse. Ten seconds keeps a slow machine from losing pulses
  // by accident; the cool-down test passes 300 ms because it has to lose three of them.
  explicit Agent(HapticsTimings haptic_timings = {10s, 10s, 1h, 5s}, emu::DeviceSpec mouse_spec = haptic_mouse(true, 60)) {
    // The target cache belongs to the process, not to this object. A target left by an earlier
    // Agent would satisfy at once the tests that wait for cached_target() as proof that their own
    // lookup has run.
    device::write::haptic::clear_target_cache();
    // Pairing over the bench's native transport.
    bolt->add_discoverable(first);
    bolt->add_discoverable(second);
    bench.serve(bolt);
    // Three channels form the pairing path: commands go from the request handler to the watcher,
    // session events from the watcher to run_event_task, and tagged updates from that task to the
    // queue behind NextPairing. Each sender and receiver is moved to its one user.
    auto [cmd_tx, cmd_rx] = rt::unbounded_mpsc<pairing::PairingCommand>();
    auto [ev_tx, ev_rx] = rt::unbounded_mpsc<pairing::SessionEvent>();
    auto [up_tx, up_rx] = rt::unbounded_mpsc<pairing::TaggedUpdate>();
    agent_core::watchers::pairing::spawn_pairing_watcher(
        agent_core::watchers::pairing::session_runner(device::pairing::SessionHandles{transport, {}}),
        std::move(cmd_rx), std::move(ev_tx));
    runtime->spawn(pairing::run_event_task(std::move(ev_rx), pairing_state, snapshot, std::move(up_tx)));
    // The handler shares access and the bench's gate with the fixture. That is how hold_shared()
    // can make a start wait for the receiver and bench.suspend(true) can have it refused.
    auto requests = std::make_shared<pairing::PairingRequests>(pairing::PairingHandles{
        pairing_state, std::move(cmd_tx), std::make_shared<pairing::UpdateQueue>(std::move(up_rx)), snapshot, access,
        bench.gate(), transport, {}, pairing::PairingTimings{300ms, 20s}});

    // The light.
    litra = std::make_shared<emu::Litra>(0xC900, "Litra Glow", "litra-1");
    // The light is the second device served, after the Bolt receiver, so the light tests find its
    // traffic under bench.served(1). Serving another device before it would shift that index.
    const auto& node = bench.serve(litra);
    auto list = runtime->block_on(transport->enumerate_nodes());
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor. If enumeration or the lookup fails, light_route stays empty and the
    // light tests stop at their first assertion.
    EXPECT_TRUE(list);
    if (auto info = list ? hid::testing::find_info(*list, node, 0xFF43, 0x0202) : std::nullopt) {
      // The identity is computed from the enumerated entry instead of being written out, so the
      // route describes the node just as the transport reports it.
      light_route = DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202,
                                                    device::inventory::standalone::raw_identity(*info)}};
    }

    // The ring and its haptics over a second receiver behind the cache.
    mouse = haptics_receiver->pair(1, std::move(mouse_spec));
    keyboard = haptics_receiver->pair(2, emu::presets::keyboard());
    // The channel is filed under the same routes that open_ring() and check_slot hand over, which
    // lets the haptics task reach the emulated mouse and keyboard through the cache.
    cache.upsert("receiver", {kMouse, kKeyboard}, rig.channel);
    // A watch holds the latest request, not a queue of them. A test that wants to see each pulse
    // must therefore wait for one before it asks for the next, or the newer request may replace
    // the older.
    auto [haptic_tx, haptic_rx] = rt::watch<std::optional<HapticRequest>>();
    // 18 s is the age after which a session counts as stale, and 300 ms is how long
    // ObserveActionRing waits for a change. The stale-session test depends on the first value, so
    // the two must be changed together.
    ring = std::make_shared<ActionRing>(std::move(haptic_tx), RingTimings{18s, 300ms});
    runtime->spawn(run_ring_haptics(
        std::move(haptic_rx), check_slot,
        agent_core::hardware::context::HardwareContext{{}, cache, access, bench.gate(), {}}, haptic_timings));

    AgentServer server{orchestrator, snapshot, std::nullopt};
    server.pairing = requests;
    server.light = agent_core::hardware::context::LightContext{transport, bench.gate(), nullptr, nullptr, {}, {}};
    server.ring = ring;
    // Records the action instead of performing it. The ring's state is read inside the callback
    // because only there can the test learn whether the session was already closed when the action
    // ran.
    server.ring_actions = [this](const core::binding::Action& a, const std::optional<std::string>& key,
                                 agent_core::action_ring::PointerTarget) {
      // The callback runs on a runtime thread while the test thread may be copying the list in
      // ran().
      std::lock_guard lock(executed_mutex);
      executed.push_back({a, key, !ring->state().invocation.has_value()});
    };
    server.monitor = monitor;
    // Short, so that an Observe without a change costs the test 300 ms.
    server.observe = ObserveTimings{300ms};
    runtime->spawn(listen_at(server, path));
    // The listener starts on a runtime thread. Without this wait the first call() could try to
    // connect before the socket exists.
    EXPECT_TRUE(capture.wait_for("IPC server listening", kTarget, 1, kWait));
  }
  // The runtime stops first because its tasks use members that are destroyed before it: executed
  // and its mutex are declared after runtime, and members go in reverse order. The process-wide
  // cache is cleared last, when no task can fill it again.
  ~Agent() {
    runtime->shutdown();
    device::write::haptic::clear_target_cache();
  }

  // Opens a new connection for each request and blocks the calling thread until the answer is
  // there. If the transport fails, the expectation records it and a DeclareClient answer is
  // returned, which a caller expecting another kind then trips over as well.
  AgentResponse call(AgentRequest request) {
    // The lambda captures nothing on purpose. A coroutine does not keep its closure alive across
    // suspensions, but its by-value parameters are stored in its own frame.
    auto answer = runtime->block_on(
        [](fs::path p, AgentRequest r) -> asio::awaitable<std::expected<AgentResponse, ipc::client::ClientError>> {
          auto client = co_await ipc::client::Client::connect(p);
          if (!client) co_return std::unexpected(client.error());
          co_return co_await client->call(std::move(r), 30s);
        }(path, std::move(request)));
    EXPECT_TRUE(answer.has_value()) << answer.error().message;
    return answer ? *answer : AgentResponse{AgentResponse::DeclareClient{}};
  }
  // The same from another thread, for requests that wait.
  std::future<AgentResponse> call_async(AgentRequest request) {
    // launch::async forces a thread of its own. A deferred call would not start before get(), so
    // two callers could never wait at the same moment and no change could fall into a running
    // wait.
    return std::async(std::launch::async, [this, request] { return call(request); });
  }
  // Unwraps the result field of the expected answer kind. For another kind it returns a default
  // value, and a default std::expected counts as success, so it is the EXPECT above that makes the
  // test fail.
  template <class R>
  auto result(AgentRequest request) {
    auto answer = call(std::move(request));
    EXPECT_TRUE(std::holds_alternative<R>(answer.value));
    return std::holds_alternative<R>(answer.value) ? std::get<R>(answer.value).result : decltype(R{}.result){};
  }

  // Pairing.
  std::optional<U> next_pairing() {
    // Another answer kind makes std::get throw, which ends the test as failed. An empty optional
    // means that the answer carried no event.
    return std::get<AgentResponse::NextPairing>(call(AgentRequest{AgentRequest::NextPairing{}}).value).event;
  }
  std::expected<void, Rejection> start_pairing() {
    return result<AgentResponse::StartPairing>(AgentRequest{AgentRequest::StartPairing{std::nullopt}});
  }
  // A momentary view under the state's lock, since runtime tasks change the owner. A test that
  // expects a transition has to poll this with eventually().
  template <class Phase>
  bool phase_is() {
    std::lock_guard lock(pairing_state->mutex);
    return std::holds_alternative<Phase>(pairing_state->state.owner);
  }
  // Takes shared access to the receiver, which keeps a pairing start from getting it exclusively.
  // The hold lasts as long as the returned object, so the caller must keep it in a variable and
  // reset it to let the start proceed.
  std::optional<device::receiver_access::SharedReceiverAccess> hold_shared() {
    return runtime->block_on(
        [](device::receiver_access::ReceiverAccess r) -> asio::awaitable<std::optional<device::receiver_access::SharedReceiverAccess>> {
          co_return co_await r.shared();
        }(access));
  }

  // The ring: a session with actions on Top, Right and Bottom.
  std::uint64_t open_ring(std::optional<DeviceRoute> route = kMouse,
                          std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
    // Entries and actions disagree on purpose: Bottom shows "Paste" but runs Cut, and Right shows
    // "Mine" but runs Paste. A test that activates Bottom and sees Cut has proved that the action
    // came from the actions map. Left has neither, for the empty-position refusals.
    RingSession s;
    s.device_key = "mouse-key";
    s.language = "de";
    s.invocation_id = ring->take_invocation_id();
    s.entries = {{P::Top, {"Copy", false, RingIcon::Copy}},
                 {P::Right, {"Mine", true, RingIcon::Star}},
                 {P::Bottom, {"Paste", false, RingIcon::Paste}}};
    s.actions = {{P::Top, ActionKind::Copy}, {P::Right, ActionKind::Paste}, {P::Bottom, ActionKind::Cut}};
    s.opened_at = at;
    s.haptics_route = std::move(route);
    // Copied before the session is moved away in the next step.
    const auto id = s.invocation_id;
    ring->open_session(std::move(s));
    return id;
  }
  std::expected<void, ipc::RingRejection> hover(std::uint64_t id, P position) {
    return result<AgentResponse::ActionRingHover>(AgentRequest{AgentRequest::ActionRingHover{id, position}});
  }
  std::expected<void, ipc::RingRejection> activate(std::uint64_t id, P position) {
    return result<AgentResponse::ActionRingActivate>(AgentRequest{AgentRequest::ActionRingActivate{id, position}});
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<Executed> ran() {
    std::lock_guard lock(executed_mutex);
    return executed;
  }
  // Compares the whole history in order, not just the last pulse. It succeeds at the first match,
  // so a surplus pulse that arrives later shows up in the next comparison, as when {4} is later
  // checked as {4, 4}.
  bool played(std::vector<std::uint8_t> patterns) {
    return eventually([&] { return mouse->haptic_patterns() == patterns; }, kWait);
  }

  // Comes before path, which is built from this home's runtime directory.
  kit::HomeEnv home;
  // Declared before the runtime, so that log lines from its tasks are captured from the start. The
  // debug level is needed for lines such as ReceiveRequest, which one test counts.
  log::ScopedCapture capture{log::Filter::parse("debug").value()};
  hid::testing::Bench bench;
  std::shared_ptr<hid::transport::NativeTransport> transport = bench.transport();
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";
  Observable snapshot = Observable::create();
  SharedOrchestrator orchestrator{Orchestrator::create(
      Orchestrator::Inputs{core::config::Config{}, transport, bench.gate(), nullptr, snapshot})};
  // One object for pairing, haptics and hold_shared(), so that a hold taken by a test is seen by
  // both services.
  device::receiver_access::ReceiverAccess access;

  std::shared_ptr<emu::Receiver> bolt = emu::Receiver::bolt();
  // With auto_complete off, a pair request is received but not finished. The session then stays
  // open and keeps the receiver, which the unpair at the end of the discovery test needs in order
  // to be answered with ReceiverBusy.
  emu::Discoverable first = [] {
    emu::Discoverable d;
    d.spec = emu::presets::keyboard();
    d.spec.codename = "K1";
    d.auto_complete = false;
    return d;
  }();
  emu::Discoverable second = [] {
    emu::Discoverable d;
    // Set apart from the first device's default address, because the session and the tests tell
    // the two devices apart by address.
    d.address = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26};
    d.spec = emu::presets::mouse();
    d.spec.codename = "M2";
    d.auto_complete = false;
    return d;
  }();
  std::shared_ptr<pairing::SharedPairingState> pairing_state = std::make_shared<pairing::SharedPairingState>();

  std::shared_ptr<emu::Litra> litra;
  std::optional<DeviceRoute> light_route;

  std::shared_ptr<emu::Receiver> haptics_receiver = emu::Receiver::bolt();
  hidpp::testing::Rig rig = hidpp::testing::make_rig(haptics_receiver);
  std::shared_ptr<emu::HidppDevice> mouse;
  std::shared_ptr<emu::HidppDevice> keyboard;
  device::inventory::channel_cache::ChannelCache cache;
  std::shared_ptr<HapticCheckSlot> check_slot = std::make_shared<HapticCheckSlot>();
  std::shared_ptr<ActionRing> ring;
  std::mutex executed_mutex;
  std::vector<Executed> executed;

  std::shared_ptr<agent_core::event_monitor::EventMonitor> monitor =
      std::make_shared<agent_core::event_monitor::EventMonitor>();
};

// --- Pairing -----------------------------------------------------------------

TEST(PairingMethods, RefusalsWithoutASession) {
  Agent a;
  struct Case {
    const char* name;
    std::function<void(Agent&)> arrange;
    AgentRequest request;
    AgentResponse answer;
    const char* warning;  // none: nothing logged under the pairing target
  };
  const ipc::DeviceAddress unknown{1, 2, 3, 4, 5, 6};
  // One agent serves all the cases, so each must leave it idle and not suspended for the next. The
  // cancel case first publishes a Paired state left over from nowhere: the check after the call
  // then shows that a cancel clears it even though no session exists.
  const Case cases[] = {
      {"start while suspended", [](Agent& x) { x.bench.suspend(true); },
       AgentRequest{AgentRequest::StartPairing{std::nullopt}},
       AgentResponse{AgentResponse::StartPairing{std::unexpected(Rejection::ReceiverBusy)}}, nullptr},
      {"unpair while suspended", [](Agent& x) { x.bench.suspend(true); },
       AgentRequest{AgentRequest::UnpairDevice{{kMouse}}},
       AgentResponse{AgentResponse::UnpairDevice{std::unexpected(ipc::PairingFailure{ipc::PairingFailure::ReceiverBusy{}})}},
       nullptr},
      {"pair without a session", [](Agent&) {}, AgentRequest{AgentRequest::PairDevice{unknown}},
       AgentResponse{AgentResponse::PairDevice{std::unexpected(Rejection::NoActiveSession)}},
       "pair requested without an active session"},
      {"cancel without a session", [](Agent& x) { x.snapshot.set_pairing(ipc::PairingState{ipc::PairingState::Paired{3}}); },
       AgentRequest{AgentRequest::CancelPairing{}}, AgentResponse{AgentResponse::CancelPairing{{}}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own warnings, so the lines of the previous one have to go.
    a.capture.sink().clear();
    c.arrange(a);
    EXPECT_EQ(a.call(c.request), c.answer);
    a.bench.suspend(false);
    std::vector<log::Event> events;
    for (const auto& e : a.capture.events()) {
      // Other parts of the agent log during the call too. Only the pairing target decides whether
      // a case was silent.
      if (e.target == pairing::kTarget) events.push_back(e);
    }
    if (c.warning) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.warning);
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_FALSE(a.snapshot.snapshot().pairing.has_value());
    EXPECT_TRUE(a.phase_is<pairing::PairingSessionState::Idle>());
  }
  // None of the refused requests got as far as the receiver.
  EXPECT_TRUE(a.bolt->last_pair_request() == std::nullopt);
}

TEST(PairingMethods, SessionDiscoversPairsAndTwoWaitersGetDifferentEvents) {
  Agent a;
  ASSERT_TRUE(a.start_pairing());
  EXPECT_TRUE(a.snapshot.snapshot().pairing.has_value());
  // A second start while the session runs.
  EXPECT_EQ(a.start_pairing(), std::unexpected(Rejection::SessionActive));
  EXPECT_TRUE(a.capture.wait_for("pairing start requested while a session is already active", pairing::kTarget));

  // Three events (started, two discoveries): two waiting callers each take one.
  auto one = a.call_async(AgentRequest{AgentRequest::NextPairing{}});
  // Which caller gets which event depends on scheduling, so the test compares the events as a set
  // and not by caller.
  auto two = a.call_async(AgentRequest{AgentRequest::NextPairing{}});
  const auto e1 = std::get<AgentResponse::NextPairing>(one.get().value).event;
  const auto e2 = std::get<AgentResponse::NextPairing>(two.get().value).event;
  ASSERT_TRUE(e1 && e2);
  EXPECT_NE(*e1, *e2);
  const auto e3 = a.next_pairing();
  ASSERT_TRUE(e3);
  const std::vector<U> expected = {U{U::Started{}}, U{U::DeviceDiscovered{{a.first.address, "K1"}}},
                                   U{U::DeviceDiscovered{{a.second.address, "M2"}}}};
  // The three expected events differ from one another and three were taken, so finding each of
  // them means that none was lost and none was delivered twice.
  for (const U& e : expected) EXPECT_TRUE(e == *e1 || e == *e2 || e == *e3);

  // An unknown address, then the discovered one.
  EXPECT_EQ(a.result<AgentResponse::PairDevice>(AgentRequest{AgentRequest::PairDevice{{9, 9, 9, 9, 9, 9}}}),
            std::unexpected(Rejection::UnknownDevice));
  EXPECT_TRUE(a.result<AgentResponse::PairDevice>(AgentRequest{AgentRequest::PairDevice{a.first.address}}));
  // The successful answer only says that the request was accepted. It reaches the receiver later,
  // through the command channel and the watcher.
  ASSERT_TRUE(eventually([&] { return a.bolt->last_pair_request().has_value(); }, kWait));
  EXPECT_EQ(a.bolt->last_pair_request()->address, a.first.address);

  // The session holds the receiver: an unpair gives up after its wait.
  EXPECT_EQ(a.result<AgentResponse::UnpairDevice>(AgentRequest{AgentRequest::UnpairDevice{{kMouse}}}),
            std::unexpected(ipc::PairingFailure{ipc::PairingFailure::ReceiverBusy{}}));
  const auto gave_up = a.capture.find("timed out waiting for the receiver; device not unpaired");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(field(gave_up[0], "route"), kMouse.to_string());
}

TEST(PairingMethods, ReceiverHeldPastTheWaitAnswersBusyAndFreesTheAdmission) {
  Agent a;
  auto held = a.hold_shared();
  // The shared hold outlasts the 300 ms that the fixture gives a start, so the start gives up. The
  // Idle check below matters because an admission left behind would have later starts refused with
  // SessionActive.
  EXPECT_EQ(a.start_pairing(), std::unexpected(Rejection::ReceiverBusy));
  EXPECT_TRUE(a.capture.wait_for("timed out waiting for receiver capture to stop; pairing not started",
                                 pairing::kTarget));
  EXPECT_TRUE(a.phase_is<pairing::PairingSessionState::Idle>());
}

// Mend: a cancel while a start waits for the receiver ends that admission, so
// the start never opens a session the client was told is cancelled.
TEST(PairingMethods, CancelDuringAnAdmittedStartEndsTheAdmission) {
  Agent a;
  auto held = a.hold_shared();
  a.capture.sink().clear();
  // A wait long enough that only the cancel can end it.
  auto start = std::async(std::launch::async, [&a] {
    return a.runtime->block_on([](fs::path p) -> asio::awaitable<std::expected<AgentResponse, ipc::client::ClientError>> {
      auto client = co_await ipc::client::Client::connect(p);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->call(AgentRequest{AgentRequest::StartPairing{std::nullopt}}, 30s);
    }(a.path));
  });
  // The cancel must meet an admitted start. Sent any earlier, it would find nothing to cancel, and
  // the start would go on to open a session.
  ASSERT_TRUE(eventually([&] { return a.phase_is<pairing::PairingSessionState::Admitted>(); }, kWait));
  // Concurrent start: the admission is taken.
  EXPECT_EQ(a.start_pairing(), std::unexpected(Rejection::SessionActive));
  EXPECT_TRUE(a.result<AgentResponse::CancelPairing>(AgentRequest{AgentRequest::CancelPairing{}}));
  EXPECT_TRUE(a.phase_is<pairing::PairingSessionState::Idle>());
  // Frees the receiver for the waiting start, which then finds that its admission is gone. That is
  // why the expected answer is WatcherUnavailable and not ReceiverBusy.
  held.reset();
  auto answer = start.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, (AgentResponse{AgentResponse::StartPairing{std::unexpected(Rejection::WatcherUnavailable)}}));
  const auto changed = a.capture.find("pairing admission changed before activation", pairing::kTarget);
  ASSERT_EQ(changed.size(), 1u);
  // Identifiers count from 0, and the concurrent start was refused without taking one into this
  // message.
  EXPECT_EQ(field(changed[0], "session"), "PairingSessionId(0)");
  EXPECT_FALSE(a.snapshot.snapshot().pairing.has_value());
  EXPECT_EQ(a.access.claims()[0], 0u);  // no exclusive access kept
  EXPECT_TRUE(a.bolt->last_pair_request() == std::nullopt);
}

// Mend: what an earlier session left in the queue is not reported to the
// next one's client.
TEST(PairingMethods, StaleEventsOfAnEarlierSessionAreDropped) {
  Agent a;
  ASSERT_TRUE(a.start_pairing());
  EXPECT_EQ(a.next_pairing(), (U{U::Started{}}));
  EXPECT_TRUE(a.result<AgentResponse::CancelPairing>(AgentRequest{AgentRequest::CancelPairing{}}));
  // The cancelled session ends: its events stay unread in the queue.
  ASSERT_TRUE(eventually([&] { return a.phase_is<pairing::PairingSessionState::Idle>(); }, kWait));
  EXPECT_FALSE(a.snapshot.snapshot().pairing.has_value());
  ASSERT_TRUE(a.start_pairing());
  // Both sessions begin with Started, so this event alone proves little. The one after it decides:
  // it must be a discovery made by the new session, not the end of the cancelled one.
  EXPECT_EQ(a.next_pairing(), (U{U::Started{}}));
  const auto next = a.next_pairing();
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<U::DeviceDiscovered>(next->value)) << "got an event of the cancelled session";
}

// --- Light -------------------------------------------------------------------

Report litra_report(std::uint8_t code, std::uint8_t a, std::uint8_t b) {
  Report r(20, 0);
  r[0] = 0x11;
  r[1] = 0xFF;
  r[2] = 0x04;
  r[3] = code;
  r[4] = a;
  r[5] = b;
  return r;
}

TEST(LightMethods, SetLightAnswersTheLightPathsResult) {
  Agent a;
  ASSERT_TRUE(a.light_route);
  using C = LitraCommand;
  using E = DeviceError;
  struct Case {
    const char* name;
    LitraCommand command;
    std::optional<Report> sent;  // none: refused before anything is sent
  };
  // The cases sit on both sides of each limit. Native brightness is accepted from 20 to 250, and
  // 100 percent maps to 250. Values outside are refused rather than clamped, and 2750 K, which
  // lies between two accepted temperatures, is refused rather than rounded.
  const Case cases[] = {
      {"power on", C{C::Power{true}}, litra_report(0x1C, 1, 0)},
      {"brightness 101", C{C::BrightnessPercent{101}}, std::nullopt},
      {"brightness 100", C{C::BrightnessPercent{100}}, litra_report(0x4C, 0, 250)},
      {"2750 K", C{C::TemperatureKelvin{2750}}, std::nullopt},
      {"2700 K", C{C::TemperatureKelvin{2700}}, litra_report(0x9C, 0x0A, 0x8C)},
      {"6500 K", C{C::TemperatureKelvin{6500}}, litra_report(0x9C, 0x19, 0x64)},
      {"native 19", C{C::BrightnessNative{19}}, std::nullopt},
      {"native 251", C{C::BrightnessNative{251}}, std::nullopt},
      {"native 20", C{C::BrightnessNative{20}}, litra_report(0x4C, 0, 20)},
      {"native 250", C{C::BrightnessNative{250}}, litra_report(0x4C, 0, 250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count before the call serves both outcomes. An accepted command must raise it by one,
    // and waiting for that keeps back() from returning the previous case's report; a refused one
    // must leave it as it was.
    const auto before = a.bench.served(1).received().size();
    const auto answer = a.result<AgentResponse::SetLight>(AgentRequest{AgentRequest::SetLight{*a.light_route, c.command}});
    if (c.sent) {
      ASSERT_TRUE(answer) << answer.error().to_string();
      ASSERT_TRUE(a.bench.served(1).wait_received(before + 1));
      EXPECT_EQ(a.bench.served(1).received().back(), *c.sent);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(std::holds_alternative<E::InvalidLightValue>(answer.error().value()));
      EXPECT_EQ(a.bench.served(1).received().size(), before);
    }
  }
  // A route that is no Litra.
  const auto other = a.result<AgentResponse::SetLight>(AgentRequest{AgentRequest::SetLight{kMouse, C{C::Power{true}}}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(std::holds_alternative<E::LightUnsupported>(other.error().value()));
}

TEST(LightMethods, ManualPowerWritesAndRecordsOnlyAfterASuccessfulWrite) {
  Agent a;
  ASSERT_TRUE(a.light_route);
  // The inventory has not published the light: written, warned, success.
  EXPECT_TRUE(a.result<AgentResponse::SetLightManualPower>(
      AgentRequest{AgentRequest::SetLightManualPower{*a.light_route, true}}));
  ASSERT_TRUE(a.bench.served(1).wait_received(1));
  EXPECT_EQ(a.bench.served(1).received().back(), litra_report(0x1C, 1, 0));
  const auto warned = a.capture.find("manual light power applied without camera override", kTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "route"), a.light_route->to_string());

  // A failed write records nothing and warns of nothing.
  const auto failed = a.result<AgentResponse::SetLightManualPower>(
      AgentRequest{AgentRequest::SetLightManualPower{kMouse, false}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::holds_alternative<DeviceError::LightUnsupported>(failed.error().value()));
  EXPECT_EQ(a.capture.count("manual light power applied without camera override"), 1u);
  // Empty after both calls: the first wrote to a light the inventory does not list, and the second
  // failed. The orchestrator is read under its own asynchronous lock, hence the detour through a
  // coroutine.
  const bool none_recorded = a.runtime->block_on([](SharedOrchestrator o) -> asio::awaitable<bool> {
    auto held = co_await o.lock();
    co_return held->manual_light_power().empty();
  }(a.orchestrator));
  EXPECT_TRUE(none_recorded);
}

// --- Actions Ring --------------------------------------------------------------

TEST(RingMethods, HoverActivateAndCancel) {
  Agent a;
  using R = ipc::RingRejection;
  EXPECT_EQ(a.call(AgentRequest{AgentRequest::NextActionRing{}}),
            (AgentResponse{AgentResponse::NextActionRing{std::nullopt}}));
  EXPECT_EQ(a.hover(1, P::Top), std::unexpected(R::NoSession));

  const auto id = a.open_ring();
  EXPECT_EQ(a.hover(id + 1, P::Top), std::unexpected(R::NoSession));
  EXPECT_EQ(a.hover(id, P::Left), std::unexpected(R::EmptyPosition));
  EXPECT_TRUE(a.hover(id, P::Top));
  // Hovering plays pattern 4. The wait also keeps the next hover from replacing this request
  // before the haptics task has taken it.
  ASSERT_TRUE(a.played({4}));
  // The same position again asks for no pulse; the next one does.
  EXPECT_TRUE(a.hover(id, P::Top));
  EXPECT_TRUE(a.hover(id, P::Right));
  ASSERT_TRUE(a.played({4, 4}));

  // Cancel with another id leaves the ring open.
  a.call(AgentRequest{AgentRequest::ActionRingCancel{id + 7}});
  ASSERT_TRUE(a.ring->state().invocation);

  // A refused activation does not use up the session, as the open ring below shows. The accepted
  // one does, so repeating it with the same id finds no session.
  EXPECT_EQ(a.activate(id, P::Left), std::unexpected(R::EmptyPosition));
  ASSERT_TRUE(a.ring->state().invocation);
  EXPECT_TRUE(a.activate(id, P::Bottom));
  EXPECT_EQ(a.activate(id, P::Bottom), std::unexpected(R::NoSession));
  const auto ran = a.ran();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].action, core::binding::Action(ActionKind::Cut));
  EXPECT_EQ(ran[0].device_key, "mouse-key");
  // The order is part of the contract: the ring is closed first and the action runs afterwards.
  EXPECT_TRUE(ran[0].ring_closed);
  // The activation added pattern 1 after the two hover pulses; the refused and repeated calls
  // added nothing.
  ASSERT_TRUE(a.played({4, 4, 1}));

  // Cancel with the open session's id closes it.
  const auto next = a.open_ring();
  a.call(AgentRequest{AgentRequest::ActionRingCancel{next}});
  EXPECT_FALSE(a.ring->state().invocation);
}

TEST(RingMethods, StaleSessionAndARingWithoutRoute) {
  Agent a;
  // Back-dated instead of waited out: 18.5 s is half a second past the 18 s limit. Nothing closes
  // the session beforehand; the hover itself finds it too old and ends it.
  const auto stale = a.open_ring(kMouse, std::chrono::steady_clock::now() - 18500ms);
  EXPECT_EQ(a.hover(stale, P::Top), std::unexpected(ipc::RingRejection::NoSession));
  EXPECT_FALSE(a.ring->state().invocation);  // observers see it closed

  // No route: the same answers, no pulse.
  const auto id = a.open_ring(std::nullopt);
  EXPECT_TRUE(a.hover(id, P::Top));
  EXPECT_TRUE(a.activate(id, P::Top));
  EXPECT_EQ(a.ran().size(), 1u);
  EXPECT_TRUE(a.mouse->haptic_patterns().empty());
}

TEST(RingMethods, ObserveActionRing) {
  Agent a;
  const auto observe = [&](std::uint64_t since) {
    return std::get<AgentResponse::ObserveActionRing>(
        a.call(AgentRequest{AgentRequest::ObserveActionRing{since}}).value);
  };
  // The current revision with no change: the unchanged value after the wait.
  const auto first = observe(1);
  EXPECT_EQ(first.revision, 1u);
  EXPECT_FALSE(first.ring);

  // A change during the wait answers it.
  auto waiting = a.call_async(AgentRequest{AgentRequest::ObserveActionRing{1}});
  // The outcome does not depend on who is first. If the ring opens before the request arrives, the
  // revision is already 2 and newer than the 1 asked for, so the answer carries the ring either
  // way.
  const auto id = a.open_ring();
  const auto changed = std::get<AgentResponse::ObserveActionRing>(waiting.get().value);
  ASSERT_TRUE(changed.ring);
  // An older revision answers at once, with the ring as the wire carries it:
  // the third field is the language the orchestrator filled in.
  const auto now = observe(0);
  EXPECT_EQ(now.revision, 2u);
  ASSERT_TRUE(now.ring);
  EXPECT_EQ(now.ring->id, id);
  EXPECT_EQ(now.ring->app_id, "de");
  EXPECT_EQ(now.ring->entries.at(P::Right), (ipc::ActionRingEntry{"Mine", true, RingIcon::Star}));
  EXPECT_EQ(now.ring->entries.size(), 3u);
}

// --- Haptics -------------------------------------------------------------------

TEST(RingHaptics, PacingCoolsDownAfterThreeLossesInARow) {
  using namespace std::chrono;
  // Pacing gets its time as an argument, so fixed points replace sleeping and the limit can be
  // tested to the millisecond.
  const auto t0 = steady_clock::time_point{} + 1h;
  struct Case {
    const char* name;
    std::function<void(HapticPacing&)> steps;
    steady_clock::time_point at;
    bool admitted;
  };
  // With a 4 s cool-down, 3999 ms after the third loss is still refused and exactly 4 s is
  // admitted. A delivery restarts the count, so losses must be consecutive: two, a delivery and
  // one more do not add up to three.
  const Case cases[] = {
      {"two losses", [&](HapticPacing& p) { p.count_loss(t0), p.count_loss(t0); }, t0, true},
      {"three losses", [&](HapticPacing& p) { p.count_loss(t0), p.count_loss(t0), p.count_loss(t0); }, t0 + 3999ms,
       false},
      {"cool-down over", [&](HapticPacing& p) { p.count_loss(t0), p.count_loss(t0), p.count_loss(t0); }, t0 + 4s,
       true},
      {"a delivery between", [&](HapticPacing& p) { p.count_loss(t0), p.count_loss(t0), p.delivered(), p.count_loss(t0); },
       t0, true},
      {"a firmware check ends it", [&](HapticPacing& p) { p.count_loss(t0), p.count_loss(t0), p.count_loss(t0), p.reset(); },
       t0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HapticPacing pacing(4s);
    c.steps(pacing);
    EXPECT_EQ(pacing.admit(c.at), c.admitted);
  }
  // Losses start over after a cool-down.
  HapticPacing pacing(4s);
  // count_loss() returns true just for the loss that starts a cool-down. The count begins again
  // there, which makes the fourth loss the first of a new series.
  EXPECT_FALSE(pacing.count_loss(t0));
  EXPECT_FALSE(pacing.count_loss(t0));
  EXPECT_TRUE(pacing.count_loss(t0));
  EXPECT_FALSE(pacing.count_loss(t0));
}

TEST(RingHaptics, FirmwareCheckAtOpening) {
  struct Case {
    const char* name;
    bool enabled;
    std::uint8_t intensity;
    bool rewritten;
    std::uint8_t after;
  };
  // Only what disarms the haptics is repaired. Strength 0 is raised to 25, whereas a mouse that
  // was merely switched off keeps its own 60.
  const Case cases[] = {
      {"strength 0", true, 0, true, 25},
      {"switched off", false, 60, true, 60},
      {"enabled", true, 60, false, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Agent a(HapticsTimings{10s, 10s, 1h, 5s}, haptic_mouse(c.enabled, c.intensity));
    // As the run loop opens a ring: the slot, then a request without a route.
    a.check_slot->set(kMouse);
    a.ring->reset_haptics();
    // The cache was cleared in the constructor, so a target in it can only come from this check.
    // Waiting here also keeps the hover below from replacing the check's request before it is
    // taken.
    ASSERT_TRUE(eventually([&] { return device::write::haptic::cached_target().has_value(); }, kWait));
    if (c.rewritten) {
      ASSERT_TRUE(a.capture.wait_for("firmware haptics were disarmed — re-enabled", kTarget));
    }
    // A pulse after the check proves the check is over.
    const auto id = a.open_ring();
    EXPECT_TRUE(a.hover(id, P::Top));
    ASSERT_TRUE(a.played({4}));
    EXPECT_EQ(a.capture.count("firmware haptics were disarmed — re-enabled"), c.rewritten ? 1u : 0u);
    EXPECT_TRUE(a.mouse->haptics_enabled());
    EXPECT_EQ(a.mouse->haptic_intensity(), c.after);
    EXPECT_EQ(a.capture.count("could not verify firmware haptic state"), 0u);
  }
}

TEST(RingHaptics, FailingPulsesCoolDownAndHoversThenReachNothing) {
  // Short pulses so that a silent device costs little; a long cool-down that
  // the test never waits out.
  Agent a(HapticsTimings{300ms, 10s, 1h, 5s});
  // A sleeping device does not answer, so each pulse runs out of its 300 ms.
  a.mouse->sleep();
  const auto id = a.open_ring();
  // Three different positions, since hovering the same one again would ask for no pulse and count
  // no loss.
  const P positions[] = {P::Top, P::Right, P::Bottom};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(a.hover(id, positions[i]));
    // Each loss is awaited before the next hover. Otherwise the newer hover would overtake the
    // failing pulse, and an overtaken pulse is not what this test wants to count.
    ASSERT_TRUE(a.capture.wait_for("ring haptic gave up — out of time to be feedback", kTarget, i + 1));
  }
  ASSERT_TRUE(a.capture.wait_for("ring haptics cooling down after repeated HID++ loss", kTarget));
  const auto cooling = a.capture.find("ring haptics cooling down after repeated HID++ loss", kTarget);
  EXPECT_EQ(field(cooling[0], "interaction"), "hover");
  EXPECT_EQ(a.capture.find("ring haptic gave up — out of time to be feedback")[0].level, log::Level::Warn);

  // Awake again, but cooling down: a hover is dropped without traffic.
  a.mouse->wake();
  a.mouse->clear_requests();
  // The last position hovered was Bottom, so this one does ask for a pulse, and only the cool-down
  // can stop it.
  EXPECT_TRUE(a.hover(id, P::Top));
  // The firmware check of a new ring ends the cool-down; the next hover plays.
  a.check_slot->set(kMouse);
  a.ring->reset_haptics();
  const auto second = a.open_ring();
  // The earlier lookups met a sleeping mouse and cached nothing, so a target now shows that the
  // check got through. A hover sent sooner could replace the check's request and be dropped by the
  // cool-down.
  ASSERT_TRUE(eventually([&] { return device::write::haptic::cached_target().has_value(); }, kWait));
  EXPECT_TRUE(a.hover(second, P::Right));
  ASSERT_TRUE(eventually([&] { return !a.mouse->haptic_patterns().empty(); }, kWait));
  EXPECT_EQ(a.mouse->haptic_patterns(), std::vector<std::uint8_t>{4});  // the dropped hover never played
}

TEST(RingHaptics, AFailingPulseOvertakenByANewerHoverCountsAsSuperseded) {
  // A mouse without haptics: every lookup fails, the first one late.
  Agent a(HapticsTimings{10s, 10s, 1h, 5s}, emu::presets::mouse());
  emu::Fault late;
  late.kind = emu::Fault::Kind::Delay;
  // Matches function 0 of the root feature, the call by which a HID++ 2.0 client asks for a
  // feature's index. The delay therefore hits the lookup before any pulse could be sent.
  late.match = a.mouse->match(emu::feature::kRoot, 0);
  late.delay = emu::Millis{3000};  // well past the newer hover's round trip
  a.mouse->add_fault(late);
  const auto id = a.open_ring();
  EXPECT_TRUE(a.hover(id, P::Top));
  // The lookup is on its way: the newer hover arrives while it fails.
  const auto root_lookups = [&] {
    std::size_t n = 0;
    // In a HID++ 2.0 request, byte 2 is the feature index and the upper half of byte 3 the
    // function. The lower half is the client's software id, which has to be shifted out. The
    // length test comes first because it guards both accesses.
    for (const auto& r : a.mouse->requests()) n += r.size() >= 4 && r[2] == 0 && (r[3] >> 4) == 0;
    return n;
  };
  // Without this wait the second hover could replace the first before its lookup began, and there
  // would be no failure to mark as superseded.
  ASSERT_TRUE(eventually([&] { return root_lookups() > 0; }, kWait));
  EXPECT_TRUE(a.hover(id, P::Right));
  ASSERT_TRUE(a.capture.wait_for("Actions Ring haptic failed", kTarget, 2));
  const auto failed = a.capture.find("Actions Ring haptic failed", kTarget);
  EXPECT_EQ(field(failed[0], "superseded"), "true");
  EXPECT_EQ(field(failed[0], "attempt"), "1");
  EXPECT_EQ(field(failed[0], "interaction"), "hover");
  // The overtaken pulse stops after its first attempt, since nobody waits for it any more. The
  // newest one is tried three times before it is reported.
  EXPECT_EQ(field(failed[1], "superseded"), "false");
  EXPECT_EQ(field(failed[1], "attempt"), "3");
  EXPECT_EQ(field(failed[1], "error"), DeviceError(DeviceError::FeatureUnsupported{0x19B0}).to_string());
  // A feature the mouse does not have is an answer, not a lost one, so these failures do not count
  // towards the cool-down.
  EXPECT_EQ(a.capture.count("ring haptics cooling down after repeated HID++ loss"), 0u);
}

// --- Snapshot and observation -------------------------------------------------

TEST(ObservationMethods, SnapshotAndObserve) {
  Agent a;
  a.snapshot.set_camera_active(true);
  const auto snap = std::get<AgentResponse::Snapshot>(a.call(AgentRequest{AgentRequest::Snapshot{}}).value).snapshot;
  EXPECT_TRUE(snap.camera_active);
  EXPECT_EQ(snap.status.version, "0.8.13");

  // Read after the camera change above, so that change is already part of this revision.
  const std::uint64_t current = a.snapshot.revision();
  const auto observe = [&](std::uint64_t since) {
    return std::get<AgentResponse::Observe>(a.call(AgentRequest{AgentRequest::Observe{since}}).value);
  };
  // An older revision: at once. The current one and no change: after the wait.
  EXPECT_EQ(observe(current - 1).revision, current);
  const auto unchanged = observe(current);
  EXPECT_EQ(unchanged.revision, current);
  EXPECT_TRUE(unchanged.snapshot.camera_active);

  // A change during the wait is answered with its revision.
  auto waiting = a.call_async(AgentRequest{AgentRequest::Observe{current}});
  // The fourth request is the waiting one, after the Snapshot and the two Observe calls. Seeing it
  // arrive puts the change below inside its wait; another call added above would need a higher
  // count here.
  ASSERT_TRUE(eventually([&] { return a.capture.count("ReceiveRequest", kRpcTarget) >= 4; }, kWait));
  a.snapshot.set_camera_active(false);
  const auto seen = std::get<AgentResponse::Observe>(waiting.get().value);
  EXPECT_FALSE(seen.snapshot.camera_active);
  // One change raises the revision by exactly one.
  EXPECT_EQ(seen.revision, current + 1);
}

TEST(ObservationMethods, PollEventMonitorTakesWhatWasRecorded) {
  Agent a;
  const auto poll = [&] {
    return std::get<AgentResponse::PollEventMonitor>(a.call(AgentRequest{AgentRequest::PollEventMonitor{}}).value)
        .events;
  };
  EXPECT_TRUE(poll().empty());  // also switches recording on
  a.monitor->record(ipc::MonitorEvent{ipc::MonitorEvent::Button{"Back", true}});
  a.monitor->record(ipc::MonitorEvent{ipc::MonitorEvent::Button{"Back", false}});
  // Both events come back oldest first, and taking them empties the monitor, so the poll after
  // this finds nothing.
  const auto events = poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (ipc::MonitorEvent{ipc::MonitorEvent::Button{"Back", true}}));
  EXPECT_TRUE(poll().empty());
  EXPECT_EQ(a.call(AgentRequest{AgentRequest::DeclareClient{ipc::ClientKind::Overlay}}),
            (AgentResponse{AgentResponse::DeclareClient{}}));
}

// A run of this executable that only prints its run identifier.
TEST(ObservationMethods, PrintRunIdForTheParent) {
  // In a normal run this test skips itself. It does its work only when the test below starts the
  // executable again with the variable set.
  if (!std::getenv("QUILLFEN_TEST_PRINT_RUN_ID")) GTEST_SKIP() << "runs only as the parent's child";
  std::printf("run_id=%llu\n", static_cast<unsigned long long>(process::run_id()));
}

TEST(ObservationMethods, IdentityIsFixedPerProcessAndNewInAChild) {
  Agent a;
  const auto first = std::get<AgentResponse::Identity>(a.call(AgentRequest{AgentRequest::Identity{}}).value);
  const auto again = std::get<AgentResponse::Identity>(a.call(AgentRequest{AgentRequest::Identity{}}).value);
  // A fixed number, so a change of the protocol version has to be made here as well.
  EXPECT_EQ(first.protocol_version, 35u);
  EXPECT_EQ(first.run_id, again.run_id);
  // The agent runs inside this test process, so the identifier from the socket can be compared
  // with the local one.
  EXPECT_EQ(first.run_id, process::run_id());

  // Starts the same executable anew, with a filter that leaves just the printing test. The name in
  // the filter has to follow if that test is renamed, or the child would print no identifier.
  auto child = kit::Process::spawn({fs::read_symlink("/proc/self/exe").string(),
                                    "--gtest_filter=ObservationMethods.PrintRunIdForTheParent"},
                                   {{"QUILLFEN_TEST_PRINT_RUN_ID", "1"}});
  const auto done = child.wait();
  ASSERT_TRUE(done.ok()) << done.describe();
  const auto at = done.out.find("run_id=");
  ASSERT_NE(at, std::string::npos) << done.out;
  // The child's output also holds the test framework's own lines, hence the search for the label.
  // 7 is the length of "run_id=", and stoull stops at the first character that is no digit, so the
  // text behind the number does no harm.
  const auto theirs = std::stoull(done.out.substr(at + 7));
  EXPECT_NE(theirs, first.run_id);
}

}  // namespace
}  // namespace quillfen::agent::server
