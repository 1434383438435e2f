// The gesture watcher against an emulated mouse on a Bolt receiver, reached
// through the fake sysfs tree, the native transport and the real channel
// cache. The dispatch's outputs are recorded; each test waits for log
// events, the mouse's state or the recorded outputs.
#include "agent_core/watchers/gesture/capture_manager.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "agent_core/orchestrator/orchestrator_fixture.hpp"
#include "device/session/support.hpp"
#include "kit/emulator/receiver.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent_core::watchers::gesture {
namespace {

using capture_common::SessionSource;
using capture_common::source_epoch;
using capture_common::source_label;
using core::binding::Action;
using core::binding::Binding;
using runtime::CapturedTarget;
using runtime::button::PressTicket;

using namespace std::chrono_literals;
namespace emu = kit::emulator;
namespace ra = device::receiver_access;
using core::binding::ActionKind;
using core::binding::BindingButton;
using core::hid::route::DeviceRoute;
using Form = BindingButton::Form;

constexpr std::string_view kSession = "quillfen_device::session::capture";
constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr std::uint16_t kBackCid = 0x0053;
constexpr std::string_view kReceiverUid = "BOLTAAAA00000001";
const DeviceRoute kRoute{DeviceRoute::Bolt{std::string(kReceiverUid), 1}};
const DeviceRoute kOtherRoute{DeviceRoute::Bolt{std::string(kReceiverUid), 2}};
constexpr std::string_view kFailed = "failed to restore control mapping";
constexpr std::string_view kAwaits = "control restoration waits for the device to come back";

// One call the dispatch made.
struct Call {
  std::string what;  // "press", "release", "pulse", "end"
  BindingButton button = Form::LeftClick;
  std::string label;
  std::uint64_t epoch = 0;
};

class RecordingOutputs final : public DispatchOutputs {
 public:
  std::optional<PressTicket> press(const SessionSource& s, BindingButton b, const Binding*,
                                   const CapturedTarget&) override {
    add({"press", b, std::string(source_label(s)), source_epoch(s)});
    return PressTicket{++tickets_, 0, s, {b}};
  }
  void release(const SessionSource& s, BindingButton b) override {
    add({"release", b, std::string(source_label(s)), source_epoch(s)});
  }
  void press_pending(const SessionSource& s, BindingButton b, const Binding*, const CapturedTarget&) override {
    add({"pulse", b, std::string(source_label(s)), source_epoch(s)});
  }
  bool resolve_gesture(const PressTicket& t, const Action&) override {
    add({"gesture", t.control.button, std::string(source_label(t.source)), source_epoch(t.source)});
    return true;
  }
  void end_source(const SessionSource& s) override {
    add({"end", Form::LeftClick, std::string(source_label(s)), source_epoch(s)});
  }
  bool scroll_enabled() const override { return true; }
  std::uint8_t scroll_preferences() const override { return 14; }
  bool submit_scroll(const SessionSource&, runtime::scroll::ScrollTiming, double, double) override { return true; }
  void cancel_scroll(const SessionSource&) override {}
  runtime::scroll::ThumbwheelDirections& thumbwheel_directions() override { return directions_; }
  void execute_action(const Action&, std::string_view, const CapturedTarget&) override {}
  void emit_scroll(core::ScrollDelta) override {}

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  // Waits until a call recorded at `from` or later matches.
  std::optional<Call> wait_for(const std::function<bool(const Call&)>& match, std::size_t from = 0,
                               std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    written_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < calls_.size(); ++i)
        if (const auto& c = calls_[i]; match(c)) {
          found = c;
          return true;
        }
      return false;
    });
    return found;
  }

 private:
  void add(Call c) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(c));
    }
    written_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Call> calls_;
  std::uint64_t tickets_ = 0;
  runtime::scroll::ThumbwheelDirections directions_;
};

orchestrator::CapturePlanEntry plan_entry(std::string config_key = "mouse", std::uint64_t generation = 0) {
  orchestrator::CapturePlanEntry e{
      orchestrator::CaptureFields{"serial:EMUMOUSE", {}, kRoute, generation},
      orchestrator::BindingFields{std::move(config_key), std::nullopt, {}, {}, 14}};
  e.capture.device.gesture_sources = {kGestureCid};
  e.capture.device.buttons = {{kBackCid, Form::Back}};
  e.bindings.tap_bindings.emplace(BindingButton(Form::Back), core::binding::Binding(ActionKind::VolumeUp));
  return e;
}

orchestrator::CapturePlan plan_of(std::vector<orchestrator::CapturePlanEntry> entries) {
  return std::make_shared<const std::vector<orchestrator::CapturePlanEntry>>(std::move(entries));
}

device::inventory::PairedDevice paired(std::uint8_t slot, bool online) {
  device::inventory::PairedDevice d;
  d.slot = slot;
  d.online = online;
  return d;
}

// Waits for the emulator's state by looking again every millisecond.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class GestureWatcher : public ::testing::Test {
 protected:
  GestureWatcher() {
    receiver = emu::Receiver::bolt();
    mouse = receiver->pair(1, device::testing::controls_spec());
    served = bench.serve(receiver);
    cache.upsert(served.info.id, {kRoute}, served.channel);
  }
  ~GestureWatcher() override {
    // A watcher still running is told to stop and waited for.
    if (handle) stop();
  }

  void start(CaptureManagerTimings timings = fast(),
             std::optional<orchestrator::CapturePlanWatch::Receiver> plan_from = std::nullopt) {
    GestureWatcherInputs in{outputs,
                            DispatchTimings{},
                            plan_from ? std::move(*plan_from) : plan_rx,
                            hardware::context::HardwareContext{{}, cache, access, gate.second, {}},
                            access.subscribe(),
                            timings,
                            inventory};
    auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
    auto [done_tx, done_rx] = rt::oneshot<WatcherExit>();
    auto started = spawn_with_runtime(
        kGestureThread, [main = gesture_watcher_main(std::move(in)), stop = std::move(stop_rx),
                         done = std::move(done_tx)](std::unique_ptr<asio::io_context> runtime) mutable {
          run_watcher_thread(std::move(runtime), std::move(main), std::move(stop), std::move(done), kGestureThread);
        });
    ASSERT_TRUE(started);
    handle.emplace(WatcherHandle{std::move(stop_tx), std::move(done_rx)});
  }

  static CaptureManagerTimings fast() {
    CaptureManagerTimings t;
    t.retry = 100ms;
    return t;
  }

  StopOutcome stop() {
    asio::io_context io;
    auto h = std::move(*handle);
    handle.reset();
    return kit::run_awaitable(io, WatcherHandle::stop_gracefully(std::move(h), "gesture"), 30s);
  }

  bool armed(std::size_t times = 1) { return logs.wait_for("control capture active", {}, times); }
  bool diverted(std::uint16_t cid) const { return mouse->diverted_controls().contains(cid); }

  // Presses and releases a control, and gives the first call the dispatch
  // made for it.
  std::optional<Call> click(std::uint16_t cid, BindingButton button) {
    const auto from = outputs->size();
    mouse->press(cid);
    mouse->release(cid);
    return outputs->wait_for([&](const Call& c) { return c.what != "end" && c.button == button; }, from);
  }

  // Writes of the ReprogControls reporting of `cid`, in order: true for a
  // divert, false for a restore.
  std::vector<bool> reporting_writes(std::uint16_t cid) const {
    const auto index = mouse->feature_index(emu::feature::kReprogControls5).value_or(0);
    std::vector<bool> out;
    for (const auto& r : mouse->requests()) {
      if (r.size() < 7 || r[2] != index || (r[3] >> 4) != 3) continue;
      if ((r[4] << 8 | r[5]) != cid) continue;
      out.push_back((r[6] & 0x01) != 0);
    }
    return out;
  }

  // The mouse drops off the receiver's list, as the inventory sees it asleep.
  void leave() {
    receiver->set_online(1, false);
    cache.remove_node(served.info.id);
  }
  void come_back() {
    mouse->reconnect();
    receiver->set_online(1, true);
    cache.upsert(served.info.id, {kRoute}, served.channel);
  }

  // The receiver as the inventory publishes it: slot 1 online or not, and
  // slot 2 online.
  void list_mouse(bool online) {
    device::inventory::ReceiverInfo r;
    r.name = "Logi Bolt Receiver";
    r.uid = std::string(kReceiverUid);
    r.devices.push_back(paired(1, online));
    r.devices.push_back(paired(2, true));
    inventory.set_inventory(ipc::InventoryState::Ready, {r}, {}, false);
  }

  // Writes of any control's reporting that give it back (divert off).
  std::size_t restore_writes(const emu::HidppDevice& dev) const {
    const auto index = dev.feature_index(emu::feature::kReprogControls5).value_or(0);
    const auto requests = dev.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](const auto& r) {
      return r.size() >= 7 && r[2] == index && (r[3] >> 4) == 3 && (r[6] & 0x03) == 0x02;
    }));
  }

  observable::Observable inventory = observable::Observable::create();
  log::ScopedCapture logs;
  device::testing::ProbeBench bench;
  std::shared_ptr<emu::Receiver> receiver;
  std::shared_ptr<emu::HidppDevice> mouse;
  device::testing::Served served;
  device::inventory::channel_cache::ChannelCache cache;
  ra::ReceiverAccess access;
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  std::shared_ptr<RecordingOutputs> outputs = std::make_shared<RecordingOutputs>();
  std::pair<orchestrator::CapturePlanWatch::Sender, orchestrator::CapturePlanWatch::Receiver> plan =
      rt::watch<orchestrator::CapturePlan>(plan_of({plan_entry()}));
  orchestrator::CapturePlanWatch::Receiver& plan_rx = plan.second;
  std::optional<WatcherHandle> handle;
};

TEST_F(GestureWatcher, InputsOfASessionPrecedeItsEndAndAStopRestoresTheMouse) {
  start();
  ASSERT_TRUE(armed());
  EXPECT_TRUE(diverted(kGestureCid));
  EXPECT_TRUE(diverted(kBackCid));
  const auto first = click(kBackCid, Form::Back);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->label, "mouse");
  // More input right before the stop: whatever of it arrives is handled
  // before the session's end.
  for (int i = 0; i < 20; ++i) {
    mouse->press(kBackCid);
    mouse->release(kBackCid);
  }
  EXPECT_EQ(stop(), StopOutcome::Acknowledged);
  const auto calls = outputs->calls();
  const auto end = std::find_if(calls.begin(), calls.end(),
                                [&](const Call& c) { return c.what == "end" && c.epoch == first->epoch; });
  ASSERT_NE(end, calls.end());
  EXPECT_TRUE(std::none_of(end, calls.end(), [&](const Call& c) { return c.what != "end" && c.epoch == first->epoch; }));
  EXPECT_TRUE(mouse->diverted_controls().empty());
  EXPECT_EQ(logs.count("capture watcher is waiting for pending firmware restoration before stopping"), 0u);
}

TEST_F(GestureWatcher, ABindingsChangeKeepsTheSessionACaptureChangeRestartsItAfterItsRestore) {
  start();
  ASSERT_TRUE(armed());
  const auto before = click(kBackCid, Form::Back);
  ASSERT_TRUE(before);

  plan.first.send(plan_of({plan_entry("mouse-renamed")}));
  // The change lands before the next click only once the watcher took it.
  ASSERT_TRUE(outputs->wait_for([](const Call& c) { return c.what == "end" && c.label == "mouse"; }));
  const auto renamed = click(kBackCid, Form::Back);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->label, "mouse-renamed");
  EXPECT_EQ(renamed->epoch, before->epoch);
  EXPECT_EQ(logs.count("control capture active"), 1u);

  plan.first.send(plan_of({plan_entry("mouse-renamed", 1)}));
  ASSERT_TRUE(armed(2));
  const auto after = click(kBackCid, Form::Back);
  ASSERT_TRUE(after);
  EXPECT_GT(after->epoch, before->epoch);
  // Diverted, given back, diverted again: the new session armed only after
  // the old one had restored the mouse.
  EXPECT_EQ(reporting_writes(kGestureCid), (std::vector<bool>{true, false, true}));
}

// The orchestrator's plan over a receiver whose second mouse connects while
// the first is captured: the second mouse gets its session, and the first
// one's session, epoch and diversions stay as they were, with no request to
// it at all.
TEST_F(GestureWatcher, ASecondMouseConnectingLeavesTheFirstMousesSessionAlone) {
  auto second = receiver->pair(2, device::testing::controls_spec());
  const DeviceRoute second_route{DeviceRoute::Bolt{"BOLTAAAA00000001", 2}};
  cache.upsert(served.info.id, {kRoute, second_route}, served.channel);
  auto orch = orchestrator::Orchestrator::create(orchestrator::Orchestrator::Inputs{
      core::config::Config{}, bench.transport(), bench.bench().gate(), nullptr, observable::Observable::create(), cache});
  orch.first_profile_pass();
  auto listed = [](bool second_online) {
    namespace fx = orchestrator::testing;
    const auto mouse_kind = core::config::DeviceKind::Mouse;
    return std::vector{fx::bolt("BOLTAAAA00000001", {fx::paired(1, "MOUSE1", true, mouse_kind, std::nullopt),
                                                     fx::paired(2, "MOUSE2", second_online, mouse_kind, std::nullopt)})};
  };

  orchestrator::apply_inventory(orch, listed(false), {}, false);
  start(fast(), orch.shared().capture_plan.subscribe());
  ASSERT_TRUE(armed());
  ASSERT_TRUE(eventually([&] { return diverted(kGestureCid); }));
  const auto before = click(kGestureCid, Form::GestureButton);
  ASSERT_TRUE(before);
  const auto requests = mouse->requests().size();

  orchestrator::apply_inventory(orch, listed(true), {}, false);
  ASSERT_TRUE(armed(2));
  ASSERT_TRUE(eventually([&] { return second->diverted_controls().contains(kGestureCid); }));
  const auto after = click(kGestureCid, Form::GestureButton);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->epoch, before->epoch);
  EXPECT_EQ(mouse->requests().size(), requests);
  EXPECT_EQ(reporting_writes(kGestureCid), std::vector<bool>{true});
  EXPECT_TRUE(diverted(kGestureCid));
  EXPECT_EQ(logs.count("control capture active"), 2u);
  // Stopped while the orchestrator still holds the plan.
  EXPECT_EQ(stop(), StopOutcome::Acknowledged);
}

TEST_F(GestureWatcher, AHoldOfPairingOrHostTransitionStopsCaptureAndItsReleaseReArms) {
  start();
  ASSERT_TRUE(armed());
  for (const std::uint8_t slot : {ra::kPairingClaim, ra::kHostTransitionClaim}) {
    SCOPED_TRACE(slot);
    const auto sessions = logs.count("control capture active");
    {
      asio::io_context io;
      // The exclusive acquisition raises the hold and is granted once the
      // watcher has given its shared access back.
      auto held = kit::run_awaitable(io, rt::with_timeout(20s, access.exclusive(slot)), 30s);
      ASSERT_TRUE(held.has_value());
      EXPECT_TRUE(mouse->diverted_controls().empty());
    }
    ASSERT_TRUE(armed(sessions + 1));
    EXPECT_TRUE(eventually([&] { return diverted(kGestureCid); }));
  }
}

// A mouse that sleeps and drops off the receiver's list, then wakes on the
// same receiver, gets its capture back: the restore its session left owed
// is written on that same channel, and a new session starts one re-arm
// delay after the end.
TEST_F(GestureWatcher, AMouseThatSleepsAndWakesOnTheSameReceiverGetsItsCaptureBack) {
  start();
  ASSERT_TRUE(armed());
  const auto before = click(kGestureCid, Form::GestureButton);
  ASSERT_TRUE(before);

  leave();
  ASSERT_TRUE(logs.wait_for("capture session ended unexpectedly, delaying re-arm"));
  come_back();
  ASSERT_TRUE(armed(2));
  EXPECT_TRUE(diverted(kGestureCid));
  const auto after = click(kGestureCid, Form::GestureButton);
  ASSERT_TRUE(after);
  EXPECT_GT(after->epoch, before->epoch);

  const auto ended = logs.find("capture session ended unexpectedly, delaying re-arm");
  const auto active = logs.find("control capture active");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_GE(active[1].time - ended[0].time, DispatchTimings{}.rearm_delay - 20ms);
}

// A mouse that sleeps leaves the plan because the inventory lists it
// offline. Its session ends without a word to it, whether its receiver
// answers for it at once or not at all: the restore stays owed and is
// written once the mouse is back, and its capture returns.
TEST_F(GestureWatcher, ASleepingMouseIsLeftAloneAndGetsItsCaptureBackOnWaking) {
  struct Case {
    const char* what;
    std::optional<std::uint8_t> receiver_answer;
  };
  const Case cases[] = {{"receiver silent", std::nullopt}, {"receiver answers out of reach", 0x09}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logs.sink().clear();
    receiver->configure([&](emu::ReceiverSpec& s) { s.offline_error = c.receiver_answer; });
    plan.first.send(plan_of({plan_entry()}));
    list_mouse(true);
    start();
    ASSERT_TRUE(armed());
    ASSERT_TRUE(diverted(kGestureCid));
    const auto before = click(kGestureCid, Form::GestureButton);
    ASSERT_TRUE(before);

    const auto asked = receiver->requests_to(1);
    mouse->sleep();
    receiver->set_online(1, false);
    list_mouse(false);
    plan.first.send(plan_of({}));
    // The session has ended and handed its restore to the watcher.
    ASSERT_TRUE(logs.wait_for(kAwaits, kTarget));
    EXPECT_EQ(receiver->requests_to(1), asked);
    EXPECT_EQ(logs.count(kFailed), 0u);
    EXPECT_TRUE(diverted(kGestureCid));

    mouse->wake();
    receiver->set_online(1, true);
    list_mouse(true);
    plan.first.send(plan_of({plan_entry()}));
    ASSERT_TRUE(armed(2));
    EXPECT_TRUE(eventually([&] { return diverted(kGestureCid); }));
    // Given back once, then diverted again by the new session.
    EXPECT_EQ(reporting_writes(kGestureCid), (std::vector<bool>{true, false, true}));
    const auto after = click(kGestureCid, Form::GestureButton);
    ASSERT_TRUE(after);
    EXPECT_GT(after->epoch, before->epoch);
    EXPECT_EQ(logs.count(kFailed), 0u);
    EXPECT_EQ(stop(), StopOutcome::Acknowledged);
    mouse->clear_requests();
  }
}

TEST_F(GestureWatcher, AStopWaitsForAnOwedRestoreWithinItsBudget) {
  enum class Then { DeviceReturns, DeviceStaysGone, GateCloses };
  struct Case {
    const char* name;
    Then then;
    StopOutcome outcome;
    const char* reason;  // of the give-up WARN; none when nothing is given up
  };
  const Case cases[] = {
      {"device returns", Then::DeviceReturns, StopOutcome::Acknowledged, nullptr},
      {"device stays gone", Then::DeviceStaysGone, StopOutcome::EndedBeforeRequest, "budget spent"},
      {"gate closes while suspended", Then::GateCloses, StopOutcome::EndedBeforeRequest, "device I/O gate closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.sink().clear();
    cache.upsert(served.info.id, {kRoute}, served.channel);
    auto gate_pair = hid::device_io::make_gate();
    gate.second = gate_pair.second;
    std::optional<hid::device_io::DeviceIoGateWriter> writer(std::move(gate_pair.first));
    auto timings = fast();
    // Long enough for the returning device; short for the others.
    timings.stop_restore_budget = c.then == Then::DeviceStaysGone ? 300ms : 20s;
    start(timings);
    ASSERT_TRUE(armed());
    leave();
    ASSERT_TRUE(logs.wait_for("capture session ended unexpectedly, delaying re-arm"));
    if (c.then == Then::GateCloses) writer->set_suspended(true);

    asio::io_context io;
    auto h = std::move(*handle);
    handle.reset();
    std::optional<StopOutcome> outcome;
    std::thread stopper(
        [&] { outcome = kit::run_awaitable(io, WatcherHandle::stop_gracefully(std::move(h), "gesture"), 30s); });
    ASSERT_TRUE(logs.wait_for("capture watcher is waiting for pending firmware restoration before stopping"));
    if (c.then == Then::DeviceReturns) come_back();
    if (c.then == Then::GateCloses) writer.reset();
    stopper.join();
    EXPECT_EQ(outcome, c.outcome);
    const auto gave_up = logs.find("capture watcher gave up pending firmware restoration before stopping", kTarget);
    if (c.reason) {
      ASSERT_EQ(gave_up.size(), 1u);
      EXPECT_EQ(log::to_text(*gave_up[0].field("devices")), "serial:EMUMOUSE");
      EXPECT_EQ(log::to_text(*gave_up[0].field("reason")), c.reason);
    } else {
      EXPECT_TRUE(gave_up.empty());
      EXPECT_TRUE(mouse->diverted_controls().empty());
    }
    EXPECT_EQ(logs.count("capture watcher is waiting for pending firmware restoration before stopping"), 1u);
    if (c.then != Then::DeviceReturns) come_back();
  }
}

// A session that never reaches its device still ends, and its end comes
// back to the watcher, which tries again after the re-arm delay.
TEST_F(GestureWatcher, ASessionWhoseRouteIsNotServedEndsAtOnceAndIsTriedAgain) {
  auto entry = plan_entry();
  entry.capture.route = DeviceRoute{DeviceRoute::Bolt{"BOLTAAAA00000001", 4}};
  plan.first.send(plan_of({entry}));
  start();
  ASSERT_TRUE(logs.wait_for("capture session ended unexpectedly, delaying re-arm", kTarget, 2));
  const auto ended = logs.find("capture session ended", kTarget);
  ASSERT_GE(ended.size(), 2u);
  EXPECT_EQ(log::to_text(*ended[0].field("error")), "no connected device matched the capture route");
  EXPECT_EQ(stop(), StopOutcome::Acknowledged);
}

TEST(OwedRestore, WaitsForItsDeviceUnlessWoken) {
  using session_state::RestoreStep;
  const auto now = Clock::now();
  struct Case {
    const char* what;
    std::optional<Clock::time_point> retry_at;
    bool in_flight;
    bool woken;
    bool offline;
    bool served;
    RestoreStep step;
  };
  const Case cases[] = {
      {"due, device listed and served", now, false, false, false, true, RestoreStep::Run},
      {"due, device listed offline", now, false, false, true, true, RestoreStep::AwaitDevice},
      {"due, route not served", now, false, false, false, false, RestoreStep::AwaitDevice},
      {"woken while listed offline", now, false, true, true, true, RestoreStep::Run},
      {"retry still ahead", now + 1s, false, false, false, true, RestoreStep::Nothing},
      {"already waiting for its device", std::nullopt, false, false, true, true, RestoreStep::Nothing},
      {"in flight", now, true, false, false, true, RestoreStep::Nothing},
  };
  for (const auto& c : cases) {
    auto job = device::session::capture_restore::PendingRestore::make({{kGestureCid, {}}}, 6, std::nullopt, kRoute,
                                                                      nullptr);
    ASSERT_TRUE(job);
    session_state::OwedRestore owed{std::move(*job), c.retry_at, c.in_flight, c.woken};
    EXPECT_EQ(session_state::next_restore_step(owed, c.offline, c.served, now), c.step) << c.what;
  }
  EXPECT_EQ(session_state::retry_after_failure(false, true, now, 1s), now + 1s);
  EXPECT_EQ(session_state::retry_after_failure(true, true, now, 1s), std::nullopt);
  EXPECT_EQ(session_state::retry_after_failure(false, false, now, 1s), std::nullopt);
}

TEST(OwedRestore, OfflineOnlyWhenTheInventoryListsTheDeviceSo) {
  device::inventory::ReceiverInfo bolt;
  bolt.uid = std::string(kReceiverUid);
  bolt.devices = {paired(1, false), paired(2, true)};
  device::inventory::ReceiverInfo wired;
  wired.vendor_id = 0x046D;
  wired.product_id = 0xC08B;
  wired.devices = {paired(device::inventory::kDirectSlot, false)};
  const std::vector<device::inventory::ReceiverInfo> listed{bolt, wired};
  struct Case {
    const char* what;
    DeviceRoute route;
    bool offline;
  };
  const Case cases[] = {
      {"listed offline", kRoute, true},
      {"listed online", kOtherRoute, false},
      {"slot not listed", DeviceRoute{DeviceRoute::Bolt{std::string(kReceiverUid), 3}}, false},
      {"receiver not listed", DeviceRoute{DeviceRoute::Bolt{"BOLTBBBB00000002", 1}}, false},
      {"unifying route on a bolt uid", DeviceRoute{DeviceRoute::Unifying{std::string(kReceiverUid), 1}}, true},
      {"direct device listed offline", DeviceRoute{DeviceRoute::Direct{0x046D, 0xC08B}}, true},
      {"direct device not listed", DeviceRoute{DeviceRoute::Direct{0x046D, 0xC08C}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_offline(listed, c.route), c.offline) << c.what;
}

// A mouse asleep whose restore is owed is not asked while the inventory
// lists it offline, and says nothing of it; the restore runs when the device
// is back, by the inventory listing it or by a change of the channel cache.
TEST_F(GestureWatcher, AnOwedRestoreOfAnOfflineMouseWaitsForItToComeBack) {
  enum class Back { Listed, ChannelCacheChange };
  for (const Back back : {Back::Listed, Back::ChannelCacheChange}) {
    SCOPED_TRACE(back == Back::Listed ? "listed online again" : "channel cache change");
    logs.sink().clear();
    mouse->clear_requests();
    plan.first.send(plan_of({plan_entry()}));
    list_mouse(true);
    start();
    ASSERT_TRUE(armed());
    ASSERT_TRUE(diverted(kGestureCid));

    // Asleep, as the inventory sees it: listed offline, gone from the plan.
    mouse->sleep();
    list_mouse(false);
    plan.first.send(plan_of({}));
    ASSERT_TRUE(logs.wait_for(kAwaits, kTarget));
    EXPECT_EQ(restore_writes(*mouse), 0u);
    EXPECT_EQ(logs.count(kFailed), 0u);

    mouse->wake();
    if (back == Back::Listed) {
      list_mouse(true);
    } else {
      cache.upsert(served.info.id, {kRoute, kOtherRoute}, served.channel);
    }
    EXPECT_TRUE(eventually([&] { return mouse->diverted_controls().empty(); }));
    EXPECT_EQ(logs.count(kFailed), 0u);
    // Listed again, so the stop waits for a restore whose end it has not yet
    // seen rather than giving it up.
    list_mouse(true);
    EXPECT_EQ(stop(), StopOutcome::Acknowledged);
    EXPECT_EQ(logs.count("capture watcher gave up pending firmware restoration before stopping", kTarget), 0u);
    cache.upsert(served.info.id, {kRoute}, served.channel);
  }
}

// While one mouse's restore waits out a device that does not answer, the
// other mouse's input is dispatched; and a stop with the sleeper listed
// offline gives the other mouse its controls back without waiting for it.
TEST_F(GestureWatcher, AStuckRestoreBlocksNeitherAnotherMousesInputNorTheStop) {
  auto other = receiver->pair(2, device::testing::controls_spec());
  cache.upsert(served.info.id, {kRoute, kOtherRoute}, served.channel);
  auto other_entry = plan_entry("other");
  other_entry.capture.device_key = "serial:EMUOTHER";
  other_entry.capture.route = kOtherRoute;
  plan.first.send(plan_of({plan_entry(), other_entry}));
  list_mouse(true);
  start();
  ASSERT_TRUE(armed(2));

  // The inventory has not noticed yet: the mouse is listed, and its restore
  // is tried and waits for a reply that never comes.
  mouse->sleep();
  plan.first.send(plan_of({other_entry}));
  // Past the session's own restore and one retry of the watcher's: the
  // next write the mouse gets is a retry waiting for its reply.
  ASSERT_TRUE(logs.wait_for(kFailed, {}, 2));
  const auto writes = restore_writes(*mouse);
  ASSERT_TRUE(eventually([&] { return restore_writes(*mouse) > writes; }));
  const auto failed = logs.count(kFailed);
  const auto from = outputs->size();
  other->press(kBackCid);
  other->release(kBackCid);
  const auto pressed =
      outputs->wait_for([](const Call& c) { return c.what == "press" && c.label == "other"; }, from);
  ASSERT_TRUE(pressed);
  EXPECT_EQ(logs.count(kFailed), failed) << "the press waited for the restore's reply limit";

  list_mouse(false);
  EXPECT_EQ(stop(), StopOutcome::Acknowledged);
  EXPECT_TRUE(other->diverted_controls().empty());
  const auto gave_up = logs.find("capture watcher gave up pending firmware restoration before stopping", kTarget);
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(log::to_text(*gave_up[0].field("devices")), "serial:EMUMOUSE");
  EXPECT_EQ(log::to_text(*gave_up[0].field("reason")), "device offline");
  // Each failed run of the sleeper's restore beyond the first is quiet.
  std::size_t warned = 0;
  for (const auto& e : logs.find(kFailed)) warned += e.level == log::Level::Warn ? 1 : 0;
  EXPECT_EQ(warned, 1u);
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::gesture
