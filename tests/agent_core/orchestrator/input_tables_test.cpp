// The input tables after each profile rebuild: DPI positions kept while the
// presets stay, entries only for connected, routed, enabled devices, the
// host-switch links and the key table published only on a change.
#include "agent_core/orchestrator/input_tables.hpp"

#include <gtest/gtest.h>

#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::config::DeviceKind;
using core::hid::route::DeviceRoute;
using testing::bolt;
using testing::litra;
using testing::OrchestratorFixture;
using testing::paired;

constexpr std::string_view kTablesConfig =
    "schema_version = 7\n"
    "selected_device = 'receiver:ab:slot:1'\n"
    "[devices.'receiver:ab:slot:1']\ndpi_presets = [400, 800, 1600]\n"
    "[devices.'receiver:ab:slot:3']\nenabled = false\ndpi_presets = [1000]\n"
    "[devices.'receiver:ab:slot:4']\n"
    "host_switch_targets = ['receiver:ab:slot:1', 'receiver:ab:slot:2', 'receiver:ab:slot:9']\n"
    "[devices.'receiver:ab:slot:4'.bindings]\n'control:0x00e0' = 'Copy'\n";

std::vector<device::inventory::ReceiverInfo> devices(bool keyboard_online = true) {
  return {bolt("AB", {paired(1, "M1"), paired(2, "M2", false), paired(3, "M3"),
                      paired(4, "K4", keyboard_online, DeviceKind::Keyboard)})};
}

const DeviceRoute kSlot1{DeviceRoute::Bolt{"AB", 1}};
const DeviceRoute kSlot2{DeviceRoute::Bolt{"AB", 2}};
const DeviceRoute kSlot4{DeviceRoute::Bolt{"AB", 4}};

TEST(InputTables, DpiCycleEntriesAndPositions) {
  OrchestratorFixture f(kTablesConfig);
  apply_inventory(f.orch, devices(), {}, false);
  DpiCycle cycle = f.orch.shared().dpi_cycle->copy();
  EXPECT_EQ(cycle.device_key, "receiver:ab:slot:1");
  // Offline slot 2 and disabled slot 3 have none; slot 4 has no entry in the
  // configuration and gets an empty list.
  ASSERT_EQ(cycle.entries.size(), 2u);
  EXPECT_EQ(cycle.entries.at("receiver:ab:slot:1"), (DpiCycleEntry{{400, 800, 1600}, kSlot1, 0}));
  EXPECT_EQ(cycle.entries.at("receiver:ab:slot:4"), (DpiCycleEntry{{}, kSlot4, 0}));

  // The executor moves on; an unchanged rebuild keeps where it is.
  f.orch.shared().dpi_cycle->write([](DpiCycle& c) { return c.cycle(std::nullopt); });
  apply_inventory(f.orch, devices(), {}, false);
  EXPECT_EQ(f.orch.shared().dpi_cycle->copy().entries.at("receiver:ab:slot:1").position, 1u);
  EXPECT_EQ(f.orch.shared().dpi_cycle->write([](DpiCycle& c) { return c.cycle(std::nullopt); }),
            (DpiSelection{1600, kSlot1}));

  // Reordering the presets starts over.
  core::config::Config next = f.orch.config();
  next.devices.at("receiver:ab:slot:1").dpi_presets = {800, 400, 1600};
  apply_config(f.orch, next);
  EXPECT_EQ(f.orch.shared().dpi_cycle->copy().entries.at("receiver:ab:slot:1").position, 0u);
}

TEST(InputTables, RawHidActiveDeviceLeavesNoDpiTarget) {
  OrchestratorFixture f("schema_version = 7\n[devices.'raw:046d:c900:ff43:0202:stable:usb1']\n");
  apply_inventory(f.orch, {}, {litra("stable:usb1")}, false);
  DpiCycle cycle = f.orch.shared().dpi_cycle->copy();
  EXPECT_FALSE(cycle.device_key);
  EXPECT_EQ(cycle.cycle(std::nullopt), std::nullopt);
}

TEST(InputTables, HostSwitchLinksAndKeyTablePublishOnlyChanges) {
  OrchestratorFixture f(kTablesConfig);
  auto links_rx = f.orch.shared().host_switch_links.subscribe();
  auto keys_rx = f.orch.shared().key_table.subscribe();

  apply_inventory(f.orch, devices(), {}, false);
  ASSERT_TRUE(links_rx.has_changed());
  HostSwitchLinks links = *links_rx.borrow_and_update();
  // The offline target is still listed; the unknown one is left out.
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ(links->front(), (HostSwitchLink{kSlot4, {kSlot1, kSlot2}}));
  ASSERT_TRUE(keys_rx.has_changed());
  KeyTableValue keys = *keys_rx.borrow_and_update();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->device_key, "receiver:ab:slot:4");
  EXPECT_EQ(keys->route, kSlot4);
  EXPECT_TRUE(keys->online);

  apply_inventory(f.orch, devices(), {}, false);
  EXPECT_FALSE(links_rx.has_changed());
  EXPECT_FALSE(keys_rx.has_changed());

  // The keyboard goes offline: its links go, its keys stay (no connected
  // keyboard qualifies, so the offline one is chosen), and the table says
  // it is offline, once.
  apply_inventory(f.orch, devices(false), {}, false);
  ASSERT_TRUE(links_rx.has_changed());
  EXPECT_TRUE(links_rx.borrow_and_update()->get()->empty());
  ASSERT_TRUE(keys_rx.has_changed());
  const KeyTableValue away = *keys_rx.borrow_and_update();
  ASSERT_TRUE(away);
  EXPECT_EQ(away->keys, keys->keys);
  EXPECT_FALSE(away->online);
  apply_inventory(f.orch, devices(false), {}, false);
  EXPECT_FALSE(links_rx.has_changed());
  EXPECT_FALSE(keys_rx.has_changed());

  // The last keyboard with keys goes away: the absent table, once.
  apply_inventory(f.orch, {bolt("AB", {paired(1, "M1")})}, {}, false);
  ASSERT_TRUE(keys_rx.has_changed());
  EXPECT_FALSE(*keys_rx.borrow_and_update());
  apply_inventory(f.orch, {bolt("AB", {paired(1, "M1")})}, {}, false);
  EXPECT_FALSE(keys_rx.has_changed());
}

// A bare serial key names its device in any letter case, wherever one key
// meets another: a host-switch target, the keyboard's own table, the
// selected device. Every other key matches only as written.
TEST(InputTables, SerialKeysMatchInAnyLetterCase) {
  const DeviceRoute kSlot3{DeviceRoute::Bolt{"AB", 3}};
  struct Case {
    const char* name;
    std::string tables;
    std::vector<DeviceRoute> targets;
    std::string active;
  };
  const Case cases[] = {
      {"upper-case target, the mouse has no table",
       "[devices.'serial:k4']\nhost_switch_targets = ['serial:M1']\n", {kSlot1}, "serial:m1"},
      {"lower-case target, the mouse's table in upper case",
       "[devices.'serial:M1']\ndpi = 800\n[devices.'serial:k4']\nhost_switch_targets = ['serial:m1']\n", {kSlot1},
       "serial:M1"},
      {"the keyboard's table in upper case",
       "[devices.'serial:K4']\nhost_switch_targets = ['serial:m1', 'serial:M3']\n", {kSlot1, kSlot3}, "serial:m1"},
      {"the selected device in upper case",
       "selected_device = 'serial:M3'\n[devices.'serial:k4']\nhost_switch_targets = ['serial:M3']\n", {kSlot3},
       "serial:m3"},
      {"a receiver key only as written",
       "[devices.'receiver:ab:slot:1']\ndpi = 800\n[devices.'serial:k4']\n"
       "host_switch_targets = ['receiver:AB:slot:1', 'SERIAL:m3']\n",
       {}, "receiver:ab:slot:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrchestratorFixture f("schema_version = 7\n" + c.tables);
    apply_inventory(f.orch,
                    {bolt("AB", {paired(1, "M1"), paired(3, "M3"), paired(4, "K4", true, DeviceKind::Keyboard)})}, {},
                    false);
    auto links_rx = f.orch.shared().host_switch_links.subscribe();
    HostSwitchLinks links = *links_rx.borrow_and_update();
    ASSERT_TRUE(links);
    if (c.targets.empty()) {
      EXPECT_TRUE(links->empty());
    } else {
      ASSERT_EQ(links->size(), 1u);
      EXPECT_EQ(links->front(), (HostSwitchLink{kSlot4, c.targets}));
    }
    EXPECT_EQ(f.orch.active_device_key(), c.active);
  }
}

TEST(InputTables, KeyboardBindingsFollowEveryRebuild) {
  OrchestratorFixture f(kTablesConfig);
  core::config::Config next = f.orch.config();
  auto shortcut = core::binding::parse_keyboard_shortcut("F5");
  ASSERT_TRUE(shortcut);
  next.keyboard.bindings.emplace(*shortcut, core::binding::ActionKind::LockScreen);
  apply_config(f.orch, next);
  EXPECT_EQ(f.orch.shared().keyboard_bindings->copy(), next.keyboard.bindings);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
