// The orchestrator's start-up state, its manual light power choices and the
// inventory watcher ending before any inventory.
#include <gtest/gtest.h>

#include "agent_core/hardware/write_job.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::hid::route::DeviceRoute;
using testing::OrchestratorFixture;

// Each case builds a fresh fixture, so both files are checked from the same starting point. The
// empty state must hold for either file; the revision alone differs, at 1 with launch_at_login
// false and 2 with it true.
TEST(OrchestratorState, StartsWithNothingKnown) {
  struct Case {
    const char* config;
    std::uint64_t revision;  // start-up publishes a configured launch_at_login
  };
  const Case cases[] = {
      {"schema_version = 7\n[app_settings]\nlaunch_at_login = false\n", 1},
      {"schema_version = 7\n[app_settings]\nlaunch_at_login = true\n", 2},
  };
  for (const Case& c : cases) {
    OrchestratorFixture f(c.config);
    EXPECT_TRUE(f.orch.devices().empty());
    EXPECT_EQ(f.orch.active_index(), 0u);
    EXPECT_FALSE(f.orch.active_device_key().has_value());
    EXPECT_EQ(f.orch.inventory().number(), ipc::InventoryState::Pending);
    EXPECT_FALSE(f.orch.shared().hook_maps->copy().device_key.has_value());
    // Zero here means that start-up by itself has not moved the capture generation.
    EXPECT_EQ(f.orch.shared().capture_generation->load(), 0u);
    EXPECT_EQ(f.orch.snapshot().revision(), c.revision) << c.config;
  }
}

TEST(OrchestratorState, ScrollPreferencesPackIntoOneByte) {
  OrchestratorFixture f(
      "schema_version = 7\n[app_settings]\nsmooth_scroll = true\nvertical_scroll_sensitivity = 100\n");
  // The top bit carries smooth_scroll and the lower seven bits the sensitivity: 0x80 | 100 is 0x80
  // + 0x64 = 0xE4, or 228. The two do not overlap as long as the sensitivity stays below 128.
  EXPECT_EQ(f.orch.shared().scroll_preferences->load(), 0x80 | 100);
}

// Every context the handles give out carries the registries start-up handed
// in: one with registries of its own would let its writes pass the others'
// turns and generations.
TEST(OrchestratorState, EveryContextSharesTheRegistriesHandedIn) {
  hardware::context::WriteRegistries registries;
  hid::testing::Bench bench;
  auto orch = Orchestrator::create(Orchestrator::Inputs{testing::read_config("schema_version = 7\n"), bench.transport(),
                                                        bench.gate(), nullptr, observable::Observable::create(), {},
                                                        registries});
  const auto& shared = orch.shared();
  // Locks and generations are looked up by route, so both sides of each comparison must ask with
  // this same one.
  const DeviceRoute route{DeviceRoute::Bolt{"AB", 1}};
  // The registries are held by value, so the test also relies on copies of WriteRegistries sharing
  // their locks and counters with the object they were copied from.
  struct Case {
    const char* name;
    hardware::context::WriteRegistries got;
  };
  const Case cases[] = {
      {"pointer side", shared.pointer_context().registries},
      {"Fn-lock side", shared.fn_lock_context().registries},
      {"write job", shared.write_job(route).context().registries},
      {"Fn-lock write job", shared.fn_lock_write_job(route).context().registries},
      {"light", shared.light.registries},
  };
  using Locks = device::route_locks::RouteLocks hardware::context::WriteRegistries::*;
  using Generations = hardware::WriteGenerations hardware::SettingGenerations::*;
  // Member pointers let one loop compare the same field on both sides. A registry added to the
  // struct goes unchecked until it gets a row here or in the table below.
  const std::pair<const char*, Locks> locks[] = {
      {"light states", &hardware::context::WriteRegistries::light_states},
      {"litra raw", &hardware::context::WriteRegistries::litra_raw},
      {"lighting", &hardware::context::WriteRegistries::lighting},
      {"SmartShift toggles", &hardware::context::WriteRegistries::smartshift_toggles},
  };
  const std::pair<const char*, Generations> generations[] = {
      {"wheel mode", &hardware::SettingGenerations::wheel_mode},
      {"DPI", &hardware::SettingGenerations::dpi},
      {"SmartShift", &hardware::SettingGenerations::smartshift},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, field] : locks) {
      // Kept in a variable during the second lookup, so that two results alive at the same time
      // are compared.
      auto handed_in = (registries.*field).lock_for(route);
      EXPECT_EQ((c.got.*field).lock_for(route), handed_in) << name;
    }
    for (const auto& [name, field] : generations) {
      // The context begins a write and the test's own registries must count it. The contexts share
      // one counter per setting and route, so the count grows from case to case; that is why it is
      // compared with the value just before and not with a fixed number.
      const auto drawn = (registries.generations.*field).drawn(route);
      (c.got.generations.*field).begin(route);
      EXPECT_EQ((registries.generations.*field).drawn(route), drawn + 1) << name;
    }
  }
}

// Entries are set up by hand: the choice only reads route and light.
TEST(OrchestratorState, ManualLightPowerGoesToTheFirstLightOnTheRoute) {
  OrchestratorFixture f;
  const DeviceRoute lamp{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "a"}};
  const DeviceRoute mouse{DeviceRoute::Bolt{"AB", 1}};
  // The light gets default capabilities, since its presence is what counts for the choice.
  auto entry = [](std::string key, std::optional<DeviceRoute> route, bool light) {
    ManagedDevice d;
    d.key = std::move(key);
    d.route = std::move(route);
    if (light) d.light = core::config::LightCapabilities{};
    return d;
  };
  // Each entry rules out one wrong pick: a light without a route, a match on the route without a
  // light, and a second light on the same route that must lose to the one listed before it.
  f.orch.replace_devices({entry("no-route", std::nullopt, true), entry("mouse", mouse, false),
                          entry("lamp-1", lamp, true), entry("lamp-2", lamp, true)},
                         0);

  EXPECT_FALSE(f.orch.set_manual_light_power(mouse, true));  // only an entry without light
  EXPECT_TRUE(f.orch.manual_light_power().empty());
  EXPECT_TRUE(f.orch.set_manual_light_power(lamp, true));
  EXPECT_TRUE(f.orch.set_manual_light_power(lamp, false));
  // Choices are stored by device key, not by route. The second call overwrote true with false
  // under "lamp-1", and "lamp-2" got no entry although it shares the route.
  EXPECT_EQ(f.orch.manual_light_power(), (std::map<std::string, bool>{{"lamp-1", false}}));
}

TEST(OrchestratorState, EnumerationUnavailableOnlyBeforeAnyInventory) {
  OrchestratorFixture f("schema_version = 7\n[app_settings]\nlaunch_at_login = false\n");
  // With launch_at_login false the revision starts at 1, so this one change from Pending to
  // Unavailable brings it to 2.
  f.orch.mark_enumeration_unavailable();
  EXPECT_EQ(f.orch.inventory().number(), ipc::InventoryState::Unavailable);
  EXPECT_EQ(f.orch.snapshot().snapshot().status.inventory, ipc::InventoryState::Unavailable);
  EXPECT_EQ(f.orch.snapshot().revision(), 2u);
  // Marking it again changes nothing, so nothing is published and the revision stays at 2.
  f.orch.mark_enumeration_unavailable();
  EXPECT_EQ(f.orch.snapshot().revision(), 2u);

  // An inventory after all, then the watcher ends: the inventory stays.
  apply_inventory(f.orch, {}, {testing::litra("stable:usb1")}, false);
  // Unavailable is not final: an inventory that arrives later still moves the state to Ready, with
  // one more publish (2 to 3).
  EXPECT_EQ(f.orch.inventory().number(), ipc::InventoryState::Ready);
  const std::uint64_t published = f.orch.snapshot().revision();
  EXPECT_EQ(published, 3u);
  f.orch.mark_enumeration_unavailable();
  EXPECT_EQ(f.orch.snapshot().revision(), published);
  EXPECT_EQ(f.orch.snapshot().snapshot().standalone.size(), 1u);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
