// The host-switch watcher and its host transition against emulated
// keyboards, receivers and mice over the real transport and channel cache;
// the test publishes the link watch itself, as the orchestrator would.
#include "agent_core/watchers/host_switch.hpp"

#include <gtest/gtest.h>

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
    timings.stop_restore_budget = budget;
    run.emplace(host_switch::host_switch_main(host_switch::HostSwitchInputs{links.second, access, *gate, cache, pool,
                                                                             timings}),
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

}  // namespace
}  // namespace quillfen::agent_core::watchers::testing
