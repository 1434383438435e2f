// The host-switch watcher and its host transition against emulated
// keyboards, receivers and mice over the real transport and channel cache;
// the test publishes the link watch itself, as the orchestrator would.
#include "agent_core/watchers/host_switch.hpp"

#include <gtest/gtest.h>

#include "agent_core/observable.hpp"
#include "agent_core/watchers/device_rig.hpp"

namespace quillfen::agent_core::watchers::testing {
namespace {

using orchestrator::HostSwitchLink;
using orchestrator::HostSwitchLinks;

HostSwitchLinks links_of(std::vector<HostSwitchLink> links) {
  return std::make_shared<const std::vector<HostSwitchLink>>(std::move(links));
}

emu::DeviceSpec mouse_spec(std::uint16_t product_id) {
  auto s = keyboard_spec(product_id);
  s.kind = emu::DeviceKind::Mouse;
  s.controls = {};
  return s;
}

// When `device`'s ChangeHost write reached `node`, as the kernel stamped it.
std::optional<std::chrono::system_clock::time_point> change_written(const emu::Node& node,
                                                                    const emu::HidppDevice& device) {
  const auto fi = *device.feature_index(emu::feature::kChangeHost);
  for (const auto& a : node.arrivals())
    if (a.report.size() > 3 && a.report[1] == device.index() && a.report[2] == fi && (a.report[3] >> 4) == 1)
      return a.written;
  return std::nullopt;
}

struct HostRig : DeviceRig {
  std::pair<orchestrator::HostSwitchLinksWatch::Sender, orchestrator::HostSwitchLinksWatch::Receiver> links =
      rt::watch<HostSwitchLinks>(links_of({}));
  observable::Observable inventory = observable::Observable::create();
  std::optional<WatcherRun> run;  // last: ends first

  std::shared_ptr<device::channel::route::ChannelPool> pool = std::make_shared<device::channel::route::ChannelPool>(
      bench.transport(), device::channel::route::RouteTimings{.call = 5s, .host_lock = 500ms}, bench.bench().lock_dir());

  // An emulated node answers only the channel that opened it first, so the
  // pool is handed the served channel as if it had opened it itself.
  void share_with_pool(const Route& route, const device::testing::Served& served) {
    pool->entries().push_back(device::channel::route::ChannelPool::Entry{route, served.channel});
  }

  void start(std::chrono::steady_clock::duration departure, std::chrono::steady_clock::duration budget = 10s) {
    host_switch::HostSwitchWatcherTimings timings;
    timings.retry = 100ms;
    timings.departure = departure;
    timings.unlisted_departure = 300ms;
    timings.stop_restore_budget = budget;
    // A keyboard that does not answer costs one step limit a request.
    timings.session.step = 1s;
    run.emplace(host_switch::host_switch_main(host_switch::HostSwitchInputs{links.second, access, *gate, cache, pool,
                                                                             timings, inventory}),
                kHostSwitchThread);
  }
  bool active(const Route& keyboard, std::size_t sessions = 1) {
    return eventually([&] { return count_with("host switch link active", "route", keyboard.to_string()) >= sessions; });
  }
};

// A Bolt keyboard with a mouse on the same receiver (named with its UID in
// another letter case, so only case-blind matching puts it on the
// keyboard's channel) and a wired mouse. The test either takes the keyboard
// out of the links once it has moved, or leaves it published.
TEST(HostSwitchWatcher, AHostKeyMovesTheLinkedDevicesThenTheKeyboard) {
  struct Case {
    const char* what;
    bool departs;
  };
  const Case cases[] = {{"the keyboard leaves the links", true}, {"the keyboard stays published", false}};
  for (const auto& c : cases) {
    HostRig rig;
    emu::ReceiverSpec spec;
    spec.family = emu::ReceiverFamily::Bolt;
    spec.product_id = 0xC548;
    spec.unique_id = "BOLTAAAA00000001";
    spec.phys = "usb-a/input2";
    auto receiver = std::make_shared<emu::Receiver>(spec);
    auto keyboard = receiver->pair(1, keyboard_spec(0xB001));
    auto mouse = receiver->pair(2, mouse_spec(0xB002));
    auto wired = emu::HidppDevice::direct(mouse_spec(0xC0DE));
    const Route kb{Route::Bolt{"BOLTAAAA00000001", 1}};
    rig.share_with_pool(kb, rig.serve(receiver, {kb, Route{Route::Bolt{"BOLTAAAA00000001", 2}}}));
    rig.share_with_pool(direct(0xC0DE), rig.serve(wired, {direct(0xC0DE)}));
    const HostSwitchLink link{kb, {Route{Route::Bolt{"boltaaaa00000001", 2}}, direct(0xC0DE)}};
    rig.links.first.send(links_of({link}));
    // A short departure wait only where the WARN is the point; else a
    // missed departure would hold the stop past its limit.
    rig.start(c.departs ? 20s : 300ms);
    ASSERT_TRUE(rig.active(kb)) << c.what;
    EXPECT_EQ(keyboard->diverted_controls(), (std::set<std::uint16_t>{0x00D1, 0x00D2, 0x00D3})) << c.what;

    keyboard->press(0x00D2);
    // The changes are sent without an answer: each device reads its own in
    // its own time.
    ASSERT_TRUE(keyboard->wait_until([&] { return keyboard->current_host() == 1; }, kLimit)) << c.what;
    EXPECT_TRUE(mouse->wait_until([&] { return mouse->current_host() == 1; }, kLimit)) << c.what;
    EXPECT_TRUE(wired->wait_until([&] { return wired->current_host() == 1; }, kLimit)) << c.what;
    // The keyboard's change was written last, after the wired mouse's on
    // its own node too.
    const auto keyboard_change = change_written(rig.bench.bench().served(0), *keyboard);
    ASSERT_TRUE(keyboard_change) << c.what;
    for (const auto& [node, device] : {std::pair{std::size_t{0}, mouse.get()}, std::pair{std::size_t{1}, wired.get()}}) {
      const auto change = change_written(rig.bench.bench().served(node), *device);
      ASSERT_TRUE(change) << c.what;
      EXPECT_LT(*change, *keyboard_change) << c.what << ": " << device->spec().product_id;
    }
    EXPECT_TRUE(keyboard->diverted_controls().empty()) << c.what;
    for (const auto& e : rig.logs.find("linked device host switch preparation failed"))
      ADD_FAILURE() << c.what << ": " << rig.field(e, "route") << " " << rig.field(e, "error");
    EXPECT_EQ(rig.logs.count("linked device host switch failed"), 0u) << c.what;

    if (c.departs) {
      rig.links.first.send(links_of({}));
      // The stop waits for the transition, which ends with the departure.
      EXPECT_EQ(rig.run->stop(10s), WatcherExit::StoppedOnRequest) << c.what;
      EXPECT_EQ(rig.logs.count("host transition departure was not observed"), 0u) << c.what;
    } else {
      ASSERT_TRUE(rig.logs.wait_for("host transition departure was not observed")) << c.what;
      const auto warn = rig.logs.find("host transition departure was not observed").at(0);
      EXPECT_EQ(warn.level, log::Level::Warn) << c.what;
      EXPECT_EQ(warn.target, host_switch::kTarget) << c.what;
      EXPECT_EQ(rig.field(warn, "route"), kb.to_string()) << c.what;
      EXPECT_TRUE(rig.run->stop().has_value()) << c.what;
    }
  }
}

// Keyboard B drops out of the cache, leaving a restore owed that no channel
// can take. A's host key must still move A; and when B comes back on its
// channel, its owed restore is written and its session starts again.
TEST(HostSwitchWatcher, AnUnservedOwedRestoreHoldsBackNoTransitionAndIsWrittenOnReturn) {
  HostRig rig;
  auto a = emu::HidppDevice::direct(keyboard_spec(0xB360));
  auto b = emu::HidppDevice::direct(keyboard_spec(0xB361));
  rig.share_with_pool(direct(0xB360), rig.serve(a, {direct(0xB360)}));
  const auto served_b = rig.serve(b, {direct(0xB361)});
  rig.links.first.send(links_of({HostSwitchLink{direct(0xB360), {}}, HostSwitchLink{direct(0xB361), {}}}));
  rig.start(300ms);
  ASSERT_TRUE(rig.active(direct(0xB360)));
  ASSERT_TRUE(rig.active(direct(0xB361)));

  rig.cache.remove_node(served_b.info.id);
  ASSERT_TRUE(rig.logs.wait_for("inventory replaced or removed host-switch channel"));
  a->press(0x00D3);
  ASSERT_TRUE(eventually([&] { return a->current_host() == 2; }));
  EXPECT_EQ(b->current_host(), 0);
  EXPECT_EQ(b->diverted_controls(), (std::set<std::uint16_t>{0x00D1, 0x00D2, 0x00D3}));

  rig.cache.upsert(served_b.info.id, {direct(0xB361)}, served_b.channel);
  ASSERT_TRUE(rig.active(direct(0xB361), 2));
  EXPECT_TRUE(rig.run->stop().has_value());
  EXPECT_TRUE(b->diverted_controls().empty());
}

TEST(HostSwitchWatcher, AStopGivesUpARestoreItCannotFinish) {
  HostRig rig;
  auto b = emu::HidppDevice::direct(keyboard_spec(0xB361));
  const auto served_b = rig.serve(b, {direct(0xB361)});
  rig.links.first.send(links_of({HostSwitchLink{direct(0xB361), {}}}));
  rig.start(300ms, 300ms);
  ASSERT_TRUE(rig.active(direct(0xB361)));
  rig.cache.remove_node(served_b.info.id);
  ASSERT_TRUE(rig.logs.wait_for("inventory replaced or removed host-switch channel"));
  EXPECT_EQ(rig.run->stop(), WatcherExit::EndedEarly);
  const auto gave_up =
      rig.logs.find("host-switch watcher gave up waiting before stopping — the keyboard may keep diverted keys");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(rig.field(gave_up[0], "route"), direct(0xB361).to_string());
  EXPECT_EQ(rig.field(gave_up[0], "waiting_for"), "pending host switch control restoration");
}

constexpr std::string_view kAwaits = "host switch control restoration waits for the keyboard to come back";
constexpr std::string_view kRestoreFailed = "could not restore host switch control";
constexpr std::string_view kReArmed = "keyboard reconnected — re-arming host switch keys";
constexpr std::string_view kGaveUp =
    "host-switch watcher gave up waiting before stopping — the keyboard may keep diverted keys";

// Keyboards on one Bolt receiver with a mouse in slot 2 linked to each; the
// receiver either stays silent for a slot whose device is away or answers
// "out of reach" at once. The keyboards send WirelessDeviceStatus broadcasts,
// on which a session re-arms, or none.
struct SleepRig : HostRig {
  static constexpr std::string_view kUid = "BOLTAAAA00000001";
  std::shared_ptr<emu::Receiver> receiver;
  std::shared_ptr<emu::HidppDevice> mouse;
  std::map<std::uint8_t, std::shared_ptr<emu::HidppDevice>> keyboards;
  std::map<std::uint8_t, bool> online;

  explicit SleepRig(std::optional<std::uint8_t> out_of_reach, std::vector<std::uint8_t> keyboard_slots = {1},
                    bool wake_broadcasts = true) {
    emu::ReceiverSpec spec;
    spec.family = emu::ReceiverFamily::Bolt;
    spec.product_id = 0xC548;
    spec.unique_id = std::string(kUid);
    spec.phys = "usb-a/input2";
    spec.offline_error = out_of_reach;
    receiver = std::make_shared<emu::Receiver>(spec);
    std::vector<Route> routes{slot(2)};
    for (const auto at : keyboard_slots) {
      auto kb = keyboard_spec(static_cast<std::uint16_t>(0xB000 + at));
      if (wake_broadcasts) kb.features.push_back({emu::feature::kWirelessDeviceStatus, 0});
      keyboards[at] = receiver->pair(at, kb);
      online[at] = true;
      routes.push_back(slot(at));
    }
    mouse = receiver->pair(2, mouse_spec(0xB002));
    online[2] = true;
    share_with_pool(slot(keyboard_slots.front()), serve(receiver, routes));
  }

  static Route slot(std::uint8_t at) { return Route{Route::Bolt{std::string(kUid), at}}; }
  static HostSwitchLink link(std::uint8_t at) { return HostSwitchLink{slot(at), {slot(2)}}; }

  // What the orchestrator publishes: the inventory, then a link for every
  // keyboard listed online. On a wake the links go first here: the agent
  // publishes both in one pass, well within a retry of each other.
  void publish(bool links_first = false) {
    device::inventory::ReceiverInfo r;
    r.name = "Logi Bolt Receiver";
    r.uid = std::string(kUid);
    std::vector<HostSwitchLink> published;
    for (const auto& [at, up] : online) {
      device::inventory::PairedDevice d;
      d.slot = at;
      d.online = up;
      r.devices.push_back(d);
      if (up && keyboards.contains(at)) published.push_back(link(at));
    }
    if (links_first) links.first.send(links_of(published));
    inventory.set_inventory(ipc::InventoryState::Ready, {r}, {}, false);
    if (!links_first) links.first.send(links_of(std::move(published)));
  }
  void fall_asleep(std::uint8_t at) {
    keyboards.at(at)->sleep();
    receiver->set_online(at, false);
    online[at] = false;
    publish();
  }
  // Its link comes back up with its keys native, as a keyboard wakes.
  void wake(std::uint8_t at) {
    keyboards.at(at)->reconnect();
    receiver->set_online(at, true);
    online[at] = true;
    publish(true);
  }

  // Reporting writes that reached the receiver for a slot: true for a
  // divert, false for a write back.
  std::vector<bool> reporting_writes(std::uint8_t at) {
    const auto fi = *keyboards.at(at)->feature_index(emu::feature::kReprogControls5);
    std::vector<bool> out;
    for (const auto& a : bench.bench().served(0).arrivals())
      if (a.report.size() > 6 && a.report[1] == at && a.report[2] == fi && (a.report[3] >> 4) == 3)
        out.push_back((a.report[6] & 0x01) != 0);
    return out;
  }
  std::size_t warnings(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : logs.find(message)) n += e.level == log::Level::Warn ? 1 : 0;
    return n;
  }
};

struct OutOfReach {
  const char* what;
  std::optional<std::uint8_t> answer;
};
constexpr OutOfReach kReceivers[] = {{"the receiver silent", std::nullopt}, {"the receiver answering out of reach", 0x09}};

// A keyboard whose session cannot re-arm on its wake (it sends no wake
// broadcast) owes its keys back once it falls asleep. Listed offline, it is
// not asked and nothing warns: the restore waits for the keyboard, not for
// a timer; when the keyboard wakes, its session is armed first (the restore
// is taken over, so nothing writes the keys back in between), and a host
// key then moves the keyboard and its mouse.
TEST(HostSwitchWatcher, ASleepingKeyboardIsAskedNothingAndReArmedFirstOnItsWake) {
  for (const auto& c : kReceivers) {
    SleepRig rig(c.answer, {1}, false);
    rig.publish();
    rig.start(300ms);
    ASSERT_TRUE(rig.active(SleepRig::slot(1))) << c.what;

    rig.fall_asleep(1);
    ASSERT_TRUE(rig.logs.wait_for(kAwaits, host_switch::kTarget)) << c.what;
    EXPECT_EQ(rig.reporting_writes(1), (std::vector<bool>{true, true, true})) << c.what;
    EXPECT_EQ(rig.warnings(kRestoreFailed), 0u) << c.what;

    rig.wake(1);
    ASSERT_TRUE(rig.active(SleepRig::slot(1), 2)) << c.what;
    const auto& keyboard = rig.keyboards.at(1);
    EXPECT_EQ(keyboard->diverted_controls(), (std::set<std::uint16_t>{0x00D1, 0x00D2, 0x00D3})) << c.what;
    // The first writes after the wake are the session's diverts.
    const auto writes = rig.reporting_writes(1);
    ASSERT_GE(writes.size(), 6u) << c.what;
    EXPECT_EQ(std::vector<bool>(writes.begin() + 3, writes.begin() + 6), (std::vector<bool>{true, true, true}))
        << c.what;

    keyboard->press(0x00D2);
    EXPECT_TRUE(keyboard->wait_until([&] { return keyboard->current_host() == 1; }, kLimit)) << c.what;
    EXPECT_TRUE(rig.mouse->wait_until([&] { return rig.mouse->current_host() == 1; }, kLimit)) << c.what;
    EXPECT_EQ(rig.warnings(kRestoreFailed), 0u) << c.what;
    EXPECT_TRUE(rig.run->stop().has_value()) << c.what;
  }
}

// A keyboard listed offline cannot answer before the drain ends: the stop
// gives its restore up at once and is still a clean stop.
TEST(HostSwitchWatcher, AStopGivesUpAtOnceOnAKeyboardListedOffline) {
  for (const auto& c : kReceivers) {
    SleepRig rig(c.answer, {1}, false);
    rig.publish();
    rig.start(300ms, 30s);
    ASSERT_TRUE(rig.active(SleepRig::slot(1))) << c.what;
    rig.fall_asleep(1);
    ASSERT_TRUE(rig.logs.wait_for(kAwaits, host_switch::kTarget)) << c.what;
    EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest) << c.what;
    const auto gave_up = rig.logs.find(kGaveUp);
    ASSERT_EQ(gave_up.size(), 1u) << c.what;
    EXPECT_EQ(rig.field(gave_up[0], "reason"), "keyboard offline") << c.what;
    EXPECT_EQ(rig.field(gave_up[0], "route"), SleepRig::slot(1).to_string()) << c.what;
  }
}

// With two linked keyboards, the one asleep owes its keys back; the other's
// host key still moves that keyboard and its mouse.
TEST(HostSwitchWatcher, ASleepingKeyboardsRestoreHoldsUpNoOtherKeyboardsSwitch) {
  for (const auto& c : kReceivers) {
    SleepRig rig(c.answer, {1, 3}, false);
    rig.publish();
    rig.start(300ms);
    ASSERT_TRUE(rig.active(SleepRig::slot(1))) << c.what;
    ASSERT_TRUE(rig.active(SleepRig::slot(3))) << c.what;
    rig.fall_asleep(1);
    ASSERT_TRUE(rig.logs.wait_for(kAwaits, host_switch::kTarget)) << c.what;

    const auto& awake = rig.keyboards.at(3);
    awake->press(0x00D3);
    EXPECT_TRUE(awake->wait_until([&] { return awake->current_host() == 2; }, kLimit)) << c.what;
    EXPECT_TRUE(rig.mouse->wait_until([&] { return rig.mouse->current_host() == 2; }, kLimit)) << c.what;
    EXPECT_TRUE(rig.run->stop().has_value()) << c.what;
  }
}

// A link drop too short for the inventory to list the keyboard offline:
// the keyboard comes back with native keys and announces itself, and the
// session makes the keys report to us again, so a host key still moves the
// mouse too.
TEST(HostSwitchWatcher, AKeyboardBackFromAShortLinkDropIsReArmed) {
  SleepRig rig(std::nullopt);
  rig.publish();
  rig.start(300ms);
  ASSERT_TRUE(rig.active(SleepRig::slot(1)));
  const auto& keyboard = rig.keyboards.at(1);
  keyboard->reconnect();
  ASSERT_TRUE(rig.logs.wait_for(kReArmed, device::session::host_switch::kTarget));
  ASSERT_TRUE(eventually([&] { return keyboard->diverted_controls().size() == 3; }));
  keyboard->press(0x00D3);
  EXPECT_TRUE(keyboard->wait_until([&] { return keyboard->current_host() == 2; }, kLimit));
  EXPECT_TRUE(rig.mouse->wait_until([&] { return rig.mouse->current_host() == 2; }, kLimit));
  EXPECT_TRUE(rig.run->stop().has_value());
}

// A keyboard whose session re-arms on its wake broadcast keeps that session
// while it is listed offline, and nothing is sent to it. The host key pressed
// as it wakes, before the inventory has listed it again, moves the keyboard
// and its mouse, whether the keyboard dropped its diversions (they are
// written again at once) or kept them (the press that woke it comes with
// the broadcast). A stop while it sleeps gives its session up at once.
TEST(HostSwitchWatcher, ASessionThatReArmsOnTheWakeListensThroughTheAbsence) {
  enum class Then : std::uint8_t { WakesDropping, WakesKeeping, Stopped };
  struct Case {
    const char* what;
    std::optional<std::uint8_t> answer;
    Then then;
  };
  const Case cases[] = {
      {"the receiver silent, diversions dropped", std::nullopt, Then::WakesDropping},
      {"the receiver answering out of reach, diversions dropped", 0x09, Then::WakesDropping},
      {"the receiver answering out of reach, diversions kept", 0x09, Then::WakesKeeping},
      {"stopped while it sleeps", 0x09, Then::Stopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SleepRig rig(c.answer);
    rig.publish();
    rig.start(20s);
    ASSERT_TRUE(rig.active(SleepRig::slot(1)));
    const auto& keyboard = rig.keyboards.at(1);

    const std::size_t asked = rig.receiver->requests_to(1);
    rig.fall_asleep(1);
    ASSERT_TRUE(rig.logs.wait_for("keyboard listed offline — its host switch session listens for its wake"));
    EXPECT_EQ(rig.receiver->requests_to(1), asked);
    if (c.then == Then::Stopped) {
      EXPECT_EQ(rig.run->stop(), WatcherExit::StoppedOnRequest);
      const auto gave_up = rig.logs.find(kGaveUp);
      ASSERT_EQ(gave_up.size(), 1u);
      EXPECT_EQ(rig.field(gave_up[0], "reason"), "keyboard offline");
      EXPECT_EQ(rig.receiver->requests_to(1), asked);
      continue;
    }

    // It wakes; the inventory and the links have not caught up.
    if (c.then == Then::WakesKeeping) {
      // The link's return brings the device's broadcast; the key follows.
      keyboard->wake();
      rig.receiver->set_online(1, true);
      keyboard->press(0x00D2);
    } else {
      keyboard->reconnect();
      rig.receiver->set_online(1, true);
      ASSERT_TRUE(rig.logs.wait_for(kReArmed, device::session::host_switch::kTarget));
      ASSERT_TRUE(eventually([&] { return keyboard->diverted_controls().size() == 3; }));
      keyboard->press(0x00D2);
    }
    EXPECT_TRUE(keyboard->wait_until([&] { return keyboard->current_host() == 1; }, kLimit));
    EXPECT_TRUE(rig.mouse->wait_until([&] { return rig.mouse->current_host() == 1; }, kLimit));
    EXPECT_EQ(rig.logs.count("host switch link active"), 1u);
    EXPECT_EQ(rig.logs.count(kAwaits), 0u);
    EXPECT_EQ(rig.warnings(kRestoreFailed), 0u);
    // Never listed, the keyboard's departure ends the transition quietly.
    EXPECT_TRUE(rig.run->stop().has_value());
    EXPECT_EQ(rig.logs.count("host transition departure was not observed"), 0u);
  }
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::testing
