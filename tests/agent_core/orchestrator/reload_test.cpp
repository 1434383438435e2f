// The reload's decisions: the wheel change each device wants, the manual
// light choices kept, the active device following `selected_device`, and
// no write for devices that are offline or have no route.
#include <gtest/gtest.h>

#include "agent_core/orchestrator/writes.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::hid::route::DeviceRoute;
using hidpp::feature::hires_wheel::WheelModeChange;
using hidpp::feature::hires_wheel::WheelResolution;
using testing::bolt;
using testing::OrchestratorFixture;
using testing::paired;
using W = WheelModeChange;

// An online mouse with a route, which a reload may write to; tests take away one of these
// properties at a time. Its route, receiver "ab" and slot 1, is what the link key
// 'receiver:ab:slot:1' refers to.
ManagedDevice mouse(std::optional<core::config::Capabilities> caps) {
  ManagedDevice d;
  d.key = "serial:m1";
  d.route = DeviceRoute{DeviceRoute::Bolt{"ab", 1}};
  d.slot = 1;
  d.capabilities = caps;
  d.online = true;
  return d;
}

core::config::Capabilities caps(bool inversion, bool hires) {
  core::config::Capabilities c;
  c.scroll_inversion = inversion;
  c.hires_wheel = hires;
  return c;
}

// A device that can invert scrolling gets an explicit inversion value, off when nothing is
// configured. The resolution is included only if it is configured and the wheel supports it. When
// neither part remains, no change is wanted.
TEST(ConfiguredWheelMode, Cases) {
  struct Case {
    const char* what;
    const char* table;  // none: the device has no device table
    std::optional<core::config::Capabilities> caps;
    std::optional<W> want;
  };
  // Each table text continues the [devices.'serial:m1'] header added below, so its keys belong to
  // that device until a row opens a links table. In the override row, 'low' and no inversion
  // become High and true because the link matches the mouse's route.
  const Case cases[] = {
      {"no capabilities", "scroll_resolution = 'high'", std::nullopt, std::nullopt},
      {"no table, inversion capable: inversion off", nullptr, caps(true, true), W{W::Inversion{false}}},
      {"no table, no inversion: nothing", nullptr, caps(false, true), std::nullopt},
      {"both", "scroll_resolution = 'high'\ninvert_scroll = true", caps(true, true),
       W{W::ResolutionAndInversion{WheelResolution::High, true}}},
      {"inversion not given: off", "scroll_resolution = 'low'", caps(true, true),
       W{W::ResolutionAndInversion{WheelResolution::Low, false}}},
      {"resolution without hi-res wheel ignored", "scroll_resolution = 'high'", caps(true, false), W{W::Inversion{false}}},
      {"resolution only", "scroll_resolution = 'high'", caps(false, true), W{W::Resolution{WheelResolution::High}}},
      {"nothing configured, no inversion", "dpi = 800", caps(false, true), std::nullopt},
      {"link overrides win", "scroll_resolution = 'low'\n[devices.'serial:m1'.links.'receiver:ab:slot:1'.overrides]\n"
                            "scroll_resolution = 'high'\ninvert_scroll = true",
       caps(true, true), W{W::ResolutionAndInversion{WheelResolution::High, true}}},
      {"another link's overrides do not", "scroll_resolution = 'low'\n[devices.'serial:m1'.links.'receiver:cd:slot:1'.overrides]\n"
                                          "scroll_resolution = 'high'",
       caps(false, true), W{W::Resolution{WheelResolution::Low}}},
  };
  for (const Case& c : cases) {
    // A null table leaves only the schema line, so the device is unknown to the configuration,
    // which differs from having an empty table.
    const std::string text =
        c.table ? std::string("schema_version = 7\n[devices.'serial:m1']\n") + c.table + "\n" : "schema_version = 7\n";
    const core::config::Config config = testing::read_config(text);
    EXPECT_EQ(configured_wheel_mode(config.devices, mouse(c.caps)), c.want) << c.what;
  }
}

// A manual power choice survives a reload only for a light whose new table has auto_camera = true.
// Here "serial:b" turns it off and "serial:c" has no table, so both choices are dropped.
TEST(Reload, KeepsManualLightChoicesOnlyWhileCameraLinked) {
  OrchestratorFixture f;
  // Offline, so the reload writes none of them.
  auto lamp = [](std::string key) {
    ManagedDevice d;
    // The route must copy the key before the next line moves it away.
    d.route = DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, key}};
    d.key = std::move(key);
    d.light = core::config::LightCapabilities{};
    return d;
  };
  f.orch.replace_devices({lamp("serial:a"), lamp("serial:b"), lamp("serial:c")}, 0);
  for (const ManagedDevice& d : f.orch.devices()) {
    // Stores true for a and c and false for b; being offline does not stop a choice from being
    // recorded.
    ASSERT_TRUE(f.orch.set_manual_light_power(*d.route, d.key != "serial:b"));
  }
  apply_config(f.orch, testing::read_config(
      "schema_version = 7\n"
      "[devices.'serial:a'.light]\nauto_camera = true\n"
      "[devices.'serial:b'.light]\nauto_camera = false\n"));
  EXPECT_EQ(f.orch.manual_light_power(), (std::map<std::string, bool>{{"serial:a", true}}));
}

TEST(Reload, FollowsTheNewConfigurationAtOnce) {
  constexpr std::string_view base =
      "schema_version = 7\n[devices.'receiver:ab:slot:1']\ndpi = 800\n[devices.'receiver:ab:slot:2']\ndpi = 800\n";
  OrchestratorFixture f(base);
  apply_inventory(f.orch, {bolt("AB", {paired(1, "M1"), paired(2, "M2")})}, {}, false);
  // Without a selected_device the first device is active, so the later move to index 1 can come
  // only from the reload.
  ASSERT_EQ(f.orch.active_index(), 0u);

  std::string next(base);
  // Inserted straight after the schema line because a top-level TOML key must come before the
  // first table. Appended at the end, selected_device would become a key of the slot 2 table.
  next.insert(std::string_view("schema_version = 7\n").size(),
              "selected_device = 'receiver:ab:slot:2'\n[app_settings]\nlaunch_at_login = false\n"
              "smooth_scroll = true\nvertical_scroll_sensitivity = 5\n");
  const std::uint64_t revision = f.orch.snapshot().revision();
  apply_config(f.orch, testing::read_config(next));
  EXPECT_EQ(f.orch.active_index(), 1u);
  EXPECT_EQ(f.orch.shared().hook_maps->copy().device_key, "receiver:ab:slot:2");
  // The scroll settings share one packed value, in which the 5 is the sensitivity configured
  // above: 0x80 | 5 is 0x85.
  EXPECT_EQ(f.orch.shared().scroll_preferences->load(), 0x80 | 5);
  EXPECT_FALSE(f.orch.snapshot().snapshot().status.launch_at_login);
  // Several settings changed, yet the reload publishes them as a single revision.
  EXPECT_EQ(f.orch.snapshot().revision(), revision + 1);
}

TEST(Reload, WritesOnlyToCurrentDevices) {
  OrchestratorFixture f;
  // All three devices share the key "serial:m1", so the Fn-lock setting below applies to each and
  // only their state tells them apart. The first two can invert scrolling and would want a wheel
  // change if they were considered, which would raise the counts below.
  ManagedDevice offline = mouse(caps(true, true));
  offline.online = false;
  ManagedDevice no_route = mouse(caps(true, true));
  no_route.route.reset();
  ManagedDevice without_caps = mouse(std::nullopt);
  f.orch.replace_devices({offline, no_route, without_caps}, 0);
  apply_config(f.orch, testing::read_config("schema_version = 7\n[devices.'serial:m1']\nfn_lock = true\n"));
  // Only the current device is considered, and it wants no wheel change.
  EXPECT_EQ(f.capture.count("no configured wheel mode fields — write skipped", kTarget), 1u);
  EXPECT_EQ(f.capture.count("background write skipped", kHardwareTarget), 1u);  // its Fn-lock write
  // Calling begin takes a number itself, so 2 fits a single earlier write on this route, the
  // Fn-lock one. The offline device has the same route, so a write for it would push the number
  // higher.
  EXPECT_EQ(f.orch.shared().write_generations.begin(*without_caps.route).number, 2u);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
