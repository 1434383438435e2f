// The keyboard watcher against an emulated keyboard over the real transport
// and channel cache, with the real button lifecycle worker behind it.
#include "agent_core/watchers/keyboard.hpp"

#include <gtest/gtest.h>

#include "agent_core/observable.hpp"
#include "agent_core/runtime/support.hpp"
#include "agent_core/watchers/device_rig.hpp"
#include "kit/log_text.hpp"

namespace quillfen::agent_core::watchers::testing {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using Claims = device::receiver_access::ReceiverClaims;

constexpr std::uint16_t kProduct = 0xB350;
const Route kBoltRoute{Route::Bolt{"BOLTAAAA00000001", 1}};

using Keys = std::map<std::uint16_t, BindingButton>;

Keys keys_of(std::initializer_list<std::uint16_t> cids) {
  Keys out;
  for (const auto cid : cids) out.emplace(cid, BindingButton::control(cid));
  return out;
}

orchestrator::KeyTableValue key_table(const Route& route, bool online, Keys keys = keys_of({0x00E0, 0x00E1}),
                                      core::binding::ButtonBindingTable bindings = {
                                          {BindingButton::control(0x00E0), Binding(ActionKind::VolumeUp)}}) {
  return std::make_shared<orchestrator::KeyTable>(
      orchestrator::KeyTable{"keyboard-key", route, std::move(keys), std::move(bindings), online});
}

// A Bolt receiver that answers for a slot out of reach at once, as real
// ones do.
std::shared_ptr<emu::Receiver> bolt_receiver() {
  emu::ReceiverSpec spec;
  spec.offline_error = 0x09;
  return emu::Receiver::bolt(spec);
}

// The keyboard, with or without the WirelessDeviceStatus broadcasts a
// session re-arms on.
emu::DeviceSpec keyboard_model(bool wake_broadcasts) {
  auto spec = keyboard_spec(kProduct);
  if (wake_broadcasts) spec.features.push_back({emu::feature::kWirelessDeviceStatus, 0});
  return spec;
}

// The keyboard attached directly, or paired in slot 1 of a Bolt receiver;
// the key table lists it online or not.
struct KeyboardRig : DeviceRig {
  explicit KeyboardRig(bool on_receiver = false, bool listed_online = true, bool wake_broadcasts = false)
      : receiver(on_receiver ? bolt_receiver() : nullptr),
        device(receiver ? receiver->pair(1, keyboard_model(wake_broadcasts))
                        : emu::HidppDevice::direct(keyboard_model(wake_broadcasts))),
        route(receiver ? kBoltRoute : direct(kProduct)),
        served(receiver ? serve(receiver, {route}) : serve(device, {route})),
        keys(rt::watch<orchestrator::KeyTableValue>(key_table(route, listed_online))) {}

  std::shared_ptr<emu::Receiver> receiver;
  std::shared_ptr<emu::HidppDevice> device;
  Route route;
  device::testing::Served served;
  std::shared_ptr<runtime::test::Recorder> recorder = std::make_shared<runtime::test::Recorder>();
  runtime::button::ButtonLifecycleWorker worker = runtime::button::ButtonLifecycleWorker::start(recorder).value();
  std::pair<orchestrator::KeyTableWatch::Sender, orchestrator::KeyTableWatch::Receiver> keys;
  observable::Observable inventory = observable::Observable::create();
  std::optional<WatcherRun> run;  // last: ends first

  void start(std::chrono::steady_clock::duration budget = 10s) {
    keyboard::KeyboardWatcherTimings timings;
    timings.retry = 100ms;
    timings.stop_restore_budget = budget;
    run.emplace(keyboard::keyboard_main(
                    keyboard::KeyboardInputs{worker.producer(), keys.second, access, cache, *gate, timings, inventory}),
                kKeyboardThread);
  }
  bool capturing(std::size_t sessions = 1) {
    return logs.wait_for("keyboard key capture active", {}, sessions) &&
           eventually([&] { return device->diverted_controls().contains(0x00E0); });
  }
  // The inventory lists the keyboard online or not: the orchestrator
  // publishes the table again.
  void list(bool online) { keys.first.send(key_table(route, online)); }
  // The inventory lists the receiver's keyboard online or not.
  void list_in_inventory(bool online) {
    device::inventory::ReceiverInfo r;
    r.name = "Logi Bolt Receiver";
    r.uid = "BOLTAAAA00000001";
    device::inventory::PairedDevice d;
    d.slot = 1;
    d.online = online;
    r.devices.push_back(d);
    inventory.set_inventory(ipc::InventoryState::Ready, {r}, {}, false);
  }

  // The ReprogControls reporting writes the keyboard took, in order: the
  // control and whether it was a divert.
  std::vector<std::pair<std::uint16_t, bool>> reporting_writes() const {
    const auto index = device->feature_index(emu::feature::kReprogControls5).value_or(0);
    std::vector<std::pair<std::uint16_t, bool>> out;
    for (const auto& r : device->requests()) {
      if (r.size() < 7 || r[2] != index || (r[3] >> 4) != 3) continue;
      out.emplace_back(static_cast<std::uint16_t>(r[4] << 8 | r[5]), (r[6] & 0x01) != 0);
    }
    return out;
  }
};

TEST(KeyboardWatcher, KeysRunTheirBindingsAndTheStopRestoresThem) {
  KeyboardRig rig;
  rig.start();
  ASSERT_TRUE(rig.capturing());
  // Host keys are never the keyboard session's.
  EXPECT_EQ(rig.device->diverted_controls(), (std::set<std::uint16_t>{0x00E0, 0x00E1}));

  rig.device->press(0x00E0);
  ASSERT_TRUE(rig.logs.wait_for("keyboard key → handling binding"));
  const auto handled = rig.logs.find("keyboard key → handling binding").at(0);
  EXPECT_EQ(handled.level, log::Level::Info);
  EXPECT_EQ(handled.target, keyboard::kTarget);
  EXPECT_EQ(rig.field(handled, "button"), "Control(0x00e0)");
  EXPECT_EQ(rig.field(handled, "action"), core::binding::Action(ActionKind::VolumeUp).log_label());
  rig.device->release(0x00E0);
  ASSERT_TRUE(rig.recorder->wait_calls(1));
  EXPECT_EQ(rig.recorder->calls().at(0), fmt::format("run {} @keyboard-key", core::binding::Action(ActionKind::VolumeUp)));

  // An unbound key still reaches the worker, with nothing to run.
  rig.device->press(0x00E1);
  ASSERT_TRUE(rig.logs.wait_for("keyboard key with no binding — ignored"));
  EXPECT_EQ(rig.field(rig.logs.find("keyboard key with no binding — ignored").at(0), "button"), "Control(0x00e1)");
  rig.device->release(0x00E1);

  EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
  EXPECT_TRUE(rig.device->diverted_controls().empty());
  EXPECT_EQ(rig.recorder->calls().size(), 1u);
}

TEST(KeyboardWatcher, APairingClaimStopsCaptureUntilItIsReleased) {
  KeyboardRig rig;
  rig.start();
  ASSERT_TRUE(rig.capturing());
  {
    const auto claim = rig.access.bump_epoch(device::receiver_access::kPairingClaim);
    ASSERT_TRUE(eventually([&] { return rig.device->diverted_controls().empty(); }));
  }
  ASSERT_TRUE(rig.capturing(2));
  EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
}

// A keyboard that drops out of the cache leaves its session's restore owed
// on the channel it lost; when it comes back on that same channel, the owed
// restore is written there and capture starts again.
TEST(KeyboardWatcher, AKeyboardThatLeavesAndComesBackIsCapturedAgain) {
  KeyboardRig rig;
  rig.start();
  ASSERT_TRUE(rig.capturing());
  rig.cache.remove_node(rig.served.info.id);
  ASSERT_TRUE(rig.logs.wait_for("keyboard capture session ended unexpectedly, delaying re-arm"));
  rig.cache.upsert(rig.served.info.id, {rig.route}, rig.served.channel);
  ASSERT_TRUE(rig.capturing(2));
  rig.device->press(0x00E0);
  ASSERT_TRUE(rig.logs.wait_for("keyboard key → handling binding"));
  rig.device->release(0x00E0);
  EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
  EXPECT_TRUE(rig.device->diverted_controls().empty());
}

// A stop never waits for ever on a restore that cannot happen: the keyboard
// is gone for the budget, or the gate closes while suspended (the budget is
// then far away, so only the closed gate can end the wait).
TEST(KeyboardWatcher, AStopGivesUpAnOwedRestoreItCannotFinish) {
  struct Case {
    const char* what;
    bool close_gate;
    std::chrono::steady_clock::duration budget;
  };
  const Case cases[] = {
      {"keyboard gone", false, 300ms},
      {"gate closed while suspended", true, 1h},
  };
  for (const auto& c : cases) {
    KeyboardRig rig;
    rig.start(c.budget);
    ASSERT_TRUE(rig.capturing()) << c.what;
    rig.cache.remove_node(rig.served.info.id);
    ASSERT_TRUE(rig.logs.wait_for("keyboard capture session ended unexpectedly, delaying re-arm")) << c.what;
    if (c.close_gate) rig.gate_writer->set_suspended(true);
    std::optional<WatcherExit> exit;
    if (c.close_gate) {
      std::thread stopper([&] { exit = rig.run->stop(); });
      EXPECT_TRUE(rig.logs.wait_for("keyboard watcher is waiting for pending firmware restoration before stopping"))
          << c.what;
      rig.gate_writer.reset();
      stopper.join();
    } else {
      exit = rig.run->stop();
    }
    EXPECT_EQ(exit, WatcherExit::EndedEarly) << c.what;
    const auto gave_up =
        rig.logs.find("keyboard watcher gave up waiting before stopping — the keyboard may keep diverted keys");
    ASSERT_EQ(gave_up.size(), 1u) << c.what;
    EXPECT_EQ(gave_up[0].level, log::Level::Warn) << c.what;
    EXPECT_EQ(rig.field(gave_up[0], "route"), rig.route.to_string()) << c.what;
    EXPECT_EQ(rig.field(gave_up[0], "waiting_for"), "pending firmware restoration") << c.what;
    // What was owed stays on the device: nothing wrote it.
    EXPECT_EQ(rig.device->diverted_controls(), (std::set<std::uint16_t>{0x00E0, 0x00E1})) << c.what;
  }
}

// A keyboard the inventory lists offline (asleep, or on another computer)
// is asked nothing and warns of nothing until it is listed again; then it
// is armed, and what it was owed is written first. A session that ends
// because its keyboard went away is no unexpected end, and a stop gives up
// at once what it still owes a keyboard that cannot answer.
TEST(KeyboardWatcher, AKeyboardListedOfflineIsArmedWhenItComesBack) {
  enum class Away : std::uint8_t { FromTheStart, ListedOffline, ChannelDropped, ClaimedAsleep };
  struct Case {
    const char* what;
    Away away;
    bool stopped_while_away;
  };
  const Case cases[] = {
      {"offline from the start", Away::FromTheStart, false},
      {"its channel dropped while captured", Away::ChannelDropped, false},
      {"listed offline while captured", Away::ListedOffline, false},
      {"a pairing claim while it sleeps", Away::ClaimedAsleep, false},
      {"stopped while it is owed a restore", Away::ClaimedAsleep, true},
  };
  constexpr std::string_view kWaiting = "keyboard listed offline — armed when it comes back";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool captured_first = c.away != Away::FromTheStart;
    KeyboardRig rig(true, captured_first);
    if (!captured_first) rig.receiver->set_online(1, false);
    rig.start();
    std::size_t sessions = 0;
    if (captured_first) {
      ASSERT_TRUE(rig.capturing(++sessions));
    }
    // From here on, nothing reaches the keyboard's slot until it is back.
    const std::size_t asked = rig.receiver->requests_to(1);
    if (captured_first) {
      // It leaves: the receiver answers for it, the inventory lists it
      // offline.
      rig.receiver->set_online(1, false);
      rig.list(false);
    }
    if (c.away == Away::ChannelDropped) rig.cache.remove_node(rig.served.info.id);
    if (c.away == Away::ClaimedAsleep) {
      // The session stops, its restore owed to the absent keyboard.
      const auto claim = rig.access.bump_epoch(device::receiver_access::kPairingClaim);
    }
    if (captured_first) {
      ASSERT_TRUE(rig.logs.wait_for("capture stopped"));
    }
    ASSERT_TRUE(rig.logs.wait_for(kWaiting));
    // The watcher looks again: a channel-cache change makes an owed restore
    // due at once; with none owed, a pairing claim and its release ask for
    // a sync.
    const auto looked = rig.logs.count(kWaiting);
    if (c.away == Away::FromTheStart) {
      const auto claim = rig.access.bump_epoch(device::receiver_access::kPairingClaim);
    } else {
      rig.cache.upsert("another-node", {direct(0x1234)}, rig.served.channel);
    }
    ASSERT_TRUE(rig.logs.wait_for(kWaiting, {}, looked + 1));
    EXPECT_EQ(rig.receiver->requests_to(1), asked);
    EXPECT_EQ(rig.logs.count("keyboard capture session ended unexpectedly, delaying re-arm"), 0u);
    if (c.stopped_while_away) {
      EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
      const auto gave_up =
          rig.logs.find("keyboard watcher gave up waiting before stopping — the keyboard may keep diverted keys");
      ASSERT_EQ(gave_up.size(), 1u);
      EXPECT_EQ(rig.field(gave_up[0], "waiting_for"), "keyboard offline");
      EXPECT_EQ(rig.receiver->requests_to(1), asked);
      continue;
    }

    // Back: listed again, and served again where it went.
    rig.receiver->set_online(1, true);
    if (c.away == Away::ChannelDropped) rig.cache.upsert(rig.served.info.id, {rig.route}, rig.served.channel);
    rig.list(true);
    ASSERT_TRUE(rig.capturing(++sessions));
    rig.device->press(0x00E0);
    ASSERT_TRUE(rig.logs.wait_for("keyboard key → handling binding"));
    rig.device->release(0x00E0);
    EXPECT_EQ(rig.logs.count("keyboard capture session ended unexpectedly, delaying re-arm"), 0u);
    EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
    EXPECT_TRUE(rig.device->diverted_controls().empty());
  }
}

// Offline, a keyboard may resolve to another settings key, and the key
// table then names no keyboard at all: the inventory still says it is away,
// so its session ends without asking it, and the stop gives up at once what
// it is owed.
TEST(KeyboardWatcher, AKeyboardWhoseTableGoesWithItIsNotAsked) {
  KeyboardRig rig(true);
  rig.list_in_inventory(true);
  rig.start();
  ASSERT_TRUE(rig.capturing());
  const std::size_t asked = rig.receiver->requests_to(1);
  rig.receiver->set_online(1, false);
  rig.list_in_inventory(false);
  rig.keys.first.send(nullptr);
  ASSERT_TRUE(rig.logs.wait_for("capture stopped"));
  EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
  const auto gave_up =
      rig.logs.find("keyboard watcher gave up waiting before stopping — the keyboard may keep diverted keys");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(rig.field(gave_up[0], "waiting_for"), "keyboard offline");
  EXPECT_EQ(rig.receiver->requests_to(1), asked);
  EXPECT_EQ(rig.logs.count("keyboard capture session ended unexpectedly, delaying re-arm"), 0u);
}

// A keyboard whose session diverts its keys again on its wake broadcast
// keeps that session while the inventory lists it offline: nothing is sent
// to it while it sleeps, and the key pressed as it wakes, before the
// inventory has listed it again, runs its binding, whether the keyboard
// dropped its diversions (they are written again at once) or kept them (the
// press that woke it comes with the broadcast). Offline, the key table may
// name no keyboard at all: the inventory still says this one is away.
TEST(KeyboardWatcher, ASessionThatReArmsOnTheWakeListensThroughTheAbsence) {
  struct Case {
    const char* what;
    bool keeps_diversions;
    bool table_goes;
  };
  const Case cases[] = {
      {"its diversions dropped", false, false},
      {"its diversions kept", true, false},
      {"its diversions kept, its table gone with it", true, true},
      {"its diversions dropped, its table gone with it", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeyboardRig rig(true, true, true);
    rig.list_in_inventory(true);
    rig.start();
    ASSERT_TRUE(rig.capturing());
    ASSERT_TRUE(rig.logs.wait_for("keyboard key capture active"));
    EXPECT_EQ(rig.field(rig.logs.find("keyboard key capture active").at(0), "wake_rearm"), "true");

    const std::size_t asked = rig.receiver->requests_to(1);
    rig.device->sleep();
    rig.receiver->set_online(1, false);
    rig.list_in_inventory(false);
    if (c.table_goes) {
      rig.keys.first.send(nullptr);
    } else {
      rig.list(false);
    }
    ASSERT_TRUE(rig.logs.wait_for("keyboard listed offline — its session listens for its wake"));
    EXPECT_EQ(rig.receiver->requests_to(1), asked);

    // It wakes; the inventory has not listed it yet.
    const auto handled = rig.logs.count("keyboard key → handling binding");
    if (c.keeps_diversions) {
      // The link's return brings the device's broadcast; the key follows.
      rig.device->wake();
      rig.receiver->set_online(1, true);
      rig.device->press(0x00E0);
    } else {
      rig.device->reconnect();
      rig.receiver->set_online(1, true);
      ASSERT_TRUE(rig.logs.wait_for("device reconnected — re-arming capture"));
      ASSERT_TRUE(eventually([&] { return rig.device->diverted_controls().contains(0x00E0); }));
      rig.device->press(0x00E0);
    }
    ASSERT_TRUE(rig.logs.wait_for("keyboard key → handling binding", {}, handled + 1)) << kit::events_text(rig.logs);
    rig.device->release(0x00E0);
    EXPECT_EQ(rig.field(rig.logs.find("keyboard key → handling binding").back(), "button"), "Control(0x00e0)");
    ASSERT_TRUE(rig.recorder->wait_calls(1));

    // Listed again: the key the new focus binds is diverted by the same
    // session. (The table goes first: the release may still be on its way,
    // and a keyboard listed online that no table names is no longer ours.)
    rig.keys.first.send(key_table(rig.route, true, keys_of({0x00E0, 0x00E1, 0x00E2})));
    rig.list_in_inventory(true);
    EXPECT_TRUE(eventually([&] { return rig.device->diverted_controls().contains(0x00E2); }));
    EXPECT_EQ(rig.logs.count("keyboard key capture active"), 1u);
    EXPECT_EQ(rig.logs.count("capture stopped"), 0u);
    EXPECT_EQ(rig.logs.count("keyboard capture session ended unexpectedly, delaying re-arm"), 0u);
    EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
    EXPECT_TRUE(rig.device->diverted_controls().empty());
  }
}

// Focus moving between two applications that bind different keys: the
// running session diverts the key the new one adds and gives back the key
// it drops, and the key both bind is never written; each press runs the
// binding of the application in front.
TEST(KeyboardWatcher, AFocusChangeWritesOnlyTheKeysThatChange) {
  KeyboardRig rig;
  rig.start();
  ASSERT_TRUE(rig.capturing());
  using core::binding::Action;
  struct Step {
    const char* app;
    orchestrator::KeyTableValue table;
    std::uint16_t added;
    std::uint16_t dropped;
    ActionKind shared_key_action;
  };
  const auto first = key_table(rig.route, true, keys_of({0x00E0, 0x00E1}),
                               {{BindingButton::control(0x00E0), Binding(ActionKind::VolumeUp)},
                                {BindingButton::control(0x00E1), Binding(ActionKind::MuteVolume)}});
  const auto second = key_table(rig.route, true, keys_of({0x00E1, 0x00E2}),
                                {{BindingButton::control(0x00E1), Binding(ActionKind::VolumeDown)},
                                 {BindingButton::control(0x00E2), Binding(ActionKind::PlayPause)}});
  const Step steps[] = {
      {"second", second, 0x00E2, 0x00E0, ActionKind::VolumeDown},
      {"first", first, 0x00E0, 0x00E2, ActionKind::MuteVolume},
      {"second again", second, 0x00E2, 0x00E0, ActionKind::VolumeDown},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.app);
    rig.device->clear_requests();
    rig.keys.first.send(step.table);
    std::set<std::uint16_t> expected;
    for (const auto& [cid, button] : step.table->keys) expected.insert(cid);
    ASSERT_TRUE(eventually([&] { return rig.device->diverted_controls() == expected; }));
    EXPECT_EQ(rig.reporting_writes(),
              (std::vector<std::pair<std::uint16_t, bool>>{{step.dropped, false}, {step.added, true}}));

    const auto handled = rig.logs.count("keyboard key → handling binding");
    rig.device->press(0x00E1);
    ASSERT_TRUE(rig.logs.wait_for("keyboard key → handling binding", {}, handled + 1));
    rig.device->release(0x00E1);
    EXPECT_EQ(rig.field(rig.logs.find("keyboard key → handling binding").back(), "action"),
              Action(step.shared_key_action).log_label());
  }
  // One session throughout.
  EXPECT_EQ(rig.logs.count("keyboard key capture active"), 1u);
  rig.device->clear_requests();
  EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
  EXPECT_TRUE(rig.device->diverted_controls().empty());
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::testing
