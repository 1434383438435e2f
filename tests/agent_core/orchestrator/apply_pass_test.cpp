// The apply pass's decisions: which devices get their connect-time settings
// on which pass, the confirmation counts, the capture generation, the active
// device, the sort and when the hook maps are rebuilt. Nothing serves any
// route here, so a started volatile re-apply shows as its skip event.
#include <gtest/gtest.h>

#include "agent_core/orchestrator/writes.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using testing::bolt;
using testing::litra;
using testing::OrchestratorFixture;
using testing::paired;

// Both mice have a volatile setting (dpi), so each re-apply leaves one skip event per mouse and
// the tests can count writes by counting skips.
constexpr std::string_view kTwoMice =
    "schema_version = 7\n"
    "[devices.'serial:m1']\ndpi = 800\n"
    "[devices.'serial:m2']\ndpi = 1600\n";

// Keyed by route, so a device keeps its key while offline (an offline
// device offers no serial to look up).
constexpr std::string_view kTwoMiceByRoute =
    "schema_version = 7\n"
    "[devices.'receiver:ab:slot:1']\ndpi = 800\n"
    "[devices.'receiver:ab:slot:2']\ndpi = 1600\n";

// Both mice sit on receiver AB, M1 in slot 1 and M2 in slot 2. An offline mouse stays in the list,
// which is different from one that is gone.
std::vector<device::inventory::ReceiverInfo> two_mice(bool m1_online = true, bool m2_online = true) {
  return {bolt("AB", {paired(1, "M1", m1_online), paired(2, "M2", m2_online)})};
}

// The hook maps hold a marker that only a rebuild replaces.
void mark_hook_maps(Orchestrator& o) {
  HookMaps marker;
  marker.device_key = "marker";
  o.shared().hook_maps->replace(std::move(marker));
}
// A rebuild stores the active device's key, so finding the marker still there means that no
// rebuild took place.
bool hook_maps_rebuilt(const Orchestrator& o) { return o.shared().hook_maps->copy().device_key != "marker"; }

TEST(ApplyPass, NewDevicesAreWrittenOnFivePassesThenSettle) {
  OrchestratorFixture f(kTwoMice);
  struct Pass {
    std::size_t writes;
    std::optional<std::uint8_t> count;  // of each mouse after the pass
  };
  // The first pass writes and sets the count to 4. The next four write again and count down, the
  // fifth pass dropping the entry instead of storing 0. The sixth finds nothing to confirm and
  // writes nothing.
  const Pass passes[] = {{2, 4}, {2, 3}, {2, 2}, {2, 1}, {2, std::nullopt}, {0, std::nullopt}};
  std::size_t before = 0;
  for (std::size_t i = 0; i < std::size(passes); ++i) {
    apply_inventory(f.orch, two_mice(), {}, false);
    EXPECT_EQ(f.volatile_skips() - before, passes[i].writes) << "pass " << i + 1;
    // The skip count is cumulative, so each pass is measured against the total before it.
    before = f.volatile_skips();
    for (const char* key : {"serial:m1", "serial:m2"}) {
      const auto& confirmations = f.orch.inventory_apply().confirmations();
      const auto it = confirmations.find(key);
      // Keeps a missing entry apart from a stored 0: a settled device must have no entry at all.
      const std::optional<std::uint8_t> count =
          it == confirmations.end() ? std::nullopt : std::optional(it->second);
      EXPECT_EQ(count, passes[i].count) << "pass " << i + 1 << " " << key;
    }
    // Only the first pass saw devices come online.
    EXPECT_EQ(f.orch.shared().capture_generation->load(), 1u) << "pass " << i + 1;
  }
  EXPECT_EQ(f.capture.count("device(s) require capture re-arm", kTarget), 1u);
  const auto skip = f.capture.find("volatile reapply skipped", kHardwareTarget).front();
  EXPECT_EQ(log::to_text(*skip.field("route")), "slot 1 on receiver AB");
  EXPECT_EQ(log::to_text(*skip.field("reason")), "no inventory channel");
}

TEST(ApplyPass, ComingBackOnlineWritesAgainWithoutANewCount) {
  OrchestratorFixture f(kTwoMice);
  // Five passes use up the confirmations and the sixth writes nothing, so later writes can only
  // come from a change of state.
  for (int i = 0; i < 6; ++i) apply_inventory(f.orch, two_mice(), {}, false);
  ASSERT_FALSE(f.orch.inventory_apply().awaits_confirmations());
  mark_hook_maps(f.orch);

  std::size_t before = f.volatile_skips();
  apply_inventory(f.orch, two_mice(true, false), {}, false);  // m2 sleeps
  EXPECT_EQ(f.volatile_skips() - before, 0u);
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 1u);

  before = f.volatile_skips();
  apply_inventory(f.orch, two_mice(), {}, false);  // m2 wakes
  // One write for m2 alone. Waking does not open a new round of confirmations, unlike a device's
  // first appearance.
  EXPECT_EQ(f.volatile_skips() - before, 1u);
  EXPECT_FALSE(f.orch.inventory_apply().awaits_confirmations());
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 2u);
}

// Only a device that came online (or was replayed) carries a new capture
// generation in its plan entry: its session re-arms, the others keep theirs.
// The plan is still published, so the re-armed device gets its new session.
TEST(ApplyPass, OnlyTheDevicesThatCameOnlineCarryANewCaptureGeneration) {
  struct Online {
    bool m1, m2;
  };
  // `before` lists the setup passes and `last` is the pass under test. `m1_rearmed` and
  // `m2_rearmed` say whose plan entry must change in that last pass.
  struct Case {
    const char* name;
    std::vector<Online> before;
    Online last;
    bool replay;
    bool m1_rearmed, m2_rearmed;
  };
  const Case cases[] = {
      {"a second mouse connects", {{true, false}}, {true, true}, false, false, true},
      {"a known mouse wakes", {{true, true}, {true, false}}, {true, true}, false, false, true},
      {"nothing changes", {{true, true}}, {true, true}, false, false, false},
      {"a resume replay", {{true, true}}, {true, true}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries are found by configuration key before and after a sleep, so this needs the keys that
    // survive going offline.
    OrchestratorFixture f(kTwoMiceByRoute);
    for (const Online& o : c.before) apply_inventory(f.orch, two_mice(o.m1, o.m2), {}, false);
    // Subscribed after the setup passes, so `has_changed()` speaks only of the last one.
    auto plan = f.orch.shared().capture_plan.subscribe();
    // A copy, not a held borrow: the old plan is still needed for comparison after the next pass
    // has published a new one.
    const CapturePlan was = *plan.borrow();
    if (c.replay) f.orch.request_replay();
    apply_inventory(f.orch, two_mice(c.last.m1, c.last.m2), {}, false);
    const CapturePlan now = *plan.borrow();
    EXPECT_EQ(plan.has_changed(), c.m1_rearmed || c.m2_rearmed);

    // Returns a pointer into the plan passed in, so `was` and `now` must outlive the results. A
    // device without an entry gives null.
    auto entry = [](const CapturePlan& p, std::string_view key) -> const CapturePlanEntry* {
      for (const auto& e : *p)
        if (e.bindings.config_key == key) return &e;
      return nullptr;
    };
    const CapturePlanEntry* m1_was = entry(was, "receiver:ab:slot:1");
    const CapturePlanEntry* m1_now = entry(now, "receiver:ab:slot:1");
    const CapturePlanEntry* m2_was = entry(was, "receiver:ab:slot:2");
    const CapturePlanEntry* m2_now = entry(now, "receiver:ab:slot:2");
    // `m2_was` is left out because m2 may have no entry when it was offline in the last setup
    // pass.
    ASSERT_TRUE(m1_was && m1_now && m2_now);
    // Compares the whole entry, so a device that was not re-armed must keep everything in it and
    // not just its generation.
    EXPECT_EQ(*m1_was == *m1_now, !c.m1_rearmed);
    if (c.m1_rearmed) {
      EXPECT_GT(m1_now->capture.rearm_generation, m1_was->capture.rearm_generation);
    }
    if (!c.m2_rearmed) {
      ASSERT_TRUE(m2_was);
      EXPECT_EQ(*m2_was, *m2_now);
    } else {
      // Generations only grow, so a device that comes back never repeats one.
      if (m2_was) {
        EXPECT_GT(m2_now->capture.rearm_generation, m2_was->capture.rearm_generation);
      }
      // The re-armed device carries the newest value of the shared counter. When m2 wakes, the
      // counter goes from 1 to 2 and m2's entry gets 2, while m1's stays as it was.
      EXPECT_EQ(m2_now->capture.rearm_generation, f.orch.shared().capture_generation->load());
    }
  }
}

TEST(ApplyPass, ConfirmationsLapseWhileOffline) {
  OrchestratorFixture f(kTwoMice);
  apply_inventory(f.orch, two_mice(), {}, false);
  apply_inventory(f.orch, two_mice(false, true), {}, false);
  EXPECT_FALSE(f.orch.inventory_apply().confirmations().contains("serial:m1"));
  // The first pass set 4 and the second took it to 3: m1 going offline does not disturb m2's
  // countdown.
  EXPECT_EQ(f.orch.inventory_apply().confirmations().at("serial:m2"), 3);
}

TEST(ApplyPass, ResumeReplayWritesEveryOnlineDeviceWithAFreshCount) {
  OrchestratorFixture f(kTwoMice);
  for (int i = 0; i < 6; ++i) apply_inventory(f.orch, two_mice(), {}, false);
  f.orch.request_replay();
  const std::size_t before = f.volatile_skips();
  // The replay pass sees m2 offline, so only m1 is written. The request is used up by this pass
  // all the same.
  apply_inventory(f.orch, two_mice(true, false), {}, false);
  EXPECT_EQ(f.volatile_skips() - before, 1u);
  EXPECT_FALSE(f.orch.inventory_apply().replay_requested());
  // Compares the whole map: m1 starts again at 4, and the offline m2 gets no entry that a later
  // pass would act on.
  EXPECT_EQ(f.orch.inventory_apply().confirmations(),
            (std::unordered_map<std::string, std::uint8_t>{{"serial:m1", 4}}));
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 2u);
}

TEST(ApplyPass, WritesOnlyWhatTheConfigurationAsks) {
  OrchestratorFixture f(
      "schema_version = 7\n"
      "[devices.'serial:m1']\nfn_lock = true\n"  // nothing volatile
      "[devices.'serial:m2']\ndpi = 800\nenabled = false\n"
      "[devices.'serial:m3']\nscroll_resolution = 'high'\n");
  // Only m3 passes: m1 has no volatile setting, and m2 has a dpi but is disabled.
  apply_inventory(f.orch, {bolt("AB", {paired(1, "M1"), paired(2, "M2"), paired(3, "M3")})}, {}, false);
  const auto skips = f.capture.find("volatile reapply skipped", kHardwareTarget);
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(log::to_text(*skips[0].field("route")), "slot 3 on receiver AB");
}

TEST(ApplyPass, SerialKeysMatchWhateverTheirCase) {
  OrchestratorFixture f("schema_version = 7\n[devices.'serial:M1']\ndpi = 800\n");
  apply_inventory(f.orch, {bolt("AB", {paired(1, "m1")})}, {}, false);
  ASSERT_EQ(f.orch.devices().size(), 1u);
  // The device reports "m1", yet its key takes the spelling of the configuration.
  EXPECT_EQ(f.orch.devices()[0].key, "serial:M1");
  EXPECT_EQ(f.volatile_skips(), 1u);
}

TEST(ApplyPass, ActiveDeviceChoice) {
  struct Case {
    const char* what;
    const char* selected;
    bool m1_online;
    bool m2_online;
    // An index into the sorted device list, so slot 1 is 0 and slot 2 is 1.
    std::size_t active;
  };
  const Case cases[] = {
      {"selected and online", "receiver:ab:slot:2", true, true, 1},
      {"selected offline, another online", "receiver:ab:slot:2", true, false, 0},
      {"everything offline: the selected one", "receiver:ab:slot:2", false, false, 1},
      {"no selection: first online", nullptr, false, true, 1},
      {"no selection, all offline: first", nullptr, false, false, 0},
  };
  for (const Case& c : cases) {
    std::string config = std::string(kTwoMiceByRoute);
    // Inserted right after the version line because a TOML key placed after a table header would
    // belong to that device's table and not to the top level.
    if (c.selected) config.insert(std::string("schema_version = 7\n").size(), fmt::format("selected_device = '{}'\n", c.selected));
    OrchestratorFixture f(config);
    apply_inventory(f.orch, two_mice(c.m1_online, c.m2_online), {}, false);
    EXPECT_EQ(f.orch.active_index(), c.active) << c.what;
    // The hook maps must be built for the same device that the index points to.
    EXPECT_EQ(f.orch.shared().hook_maps->copy().device_key, f.orch.devices()[c.active].key) << c.what;
  }
}

TEST(ApplyPass, OnlyRawHidDevicesLeaveNoActiveKey) {
  OrchestratorFixture f("schema_version = 7\n[devices.'raw:046d:c900:ff43:0202:stable:usb1']\n");
  apply_inventory(f.orch, {}, {litra("stable:usb1")}, false);
  // The index is 0 even though the only device is a light, so it does not prove by itself that a
  // device is active. The absent key does.
  EXPECT_EQ(f.orch.active_index(), 0u);
  EXPECT_FALSE(f.orch.active_device_key().has_value());
}

TEST(ApplyPass, SortsByRouteKeyThenModel) {
  OrchestratorFixture f(kTwoMice);
  auto m2 = paired(2, "M2");
  auto m1 = paired(1, "M1");
  // Handed over in reverse on purpose. The receiver decides first and then the slot, so CD's slot
  // 2 comes after both of AB's.
  apply_inventory(f.orch, {bolt("CD", {m2}), bolt("AB", {m2, m1})}, {}, false);
  std::vector<std::string> routes;
  for (const ManagedDevice& d : f.orch.devices()) routes.push_back(d.route->to_string());
  EXPECT_EQ(routes, (std::vector<std::string>{"slot 1 on receiver AB", "slot 2 on receiver AB",
                                              "slot 2 on receiver CD"}));
  EXPECT_EQ(f.orch.devices()[0].model_key, "2b034");
}

TEST(ApplyPass, HookMapsFollowOnlyBindingRelevantChanges) {
  struct Case {
    const char* what;
    // Builds the second inventory. The first has both mice online with m1 active, so m2 going
    // offline changes nothing for the hooks, while m1 going offline makes m2 active.
    std::function<std::vector<device::inventory::ReceiverInfo>()> next;
    bool rebuilt;
  };
  core::config::Capabilities other = testing::mouse_caps();
  other.thumbwheel = true;
  const Case cases[] = {
      {"same inventory", [] { return two_mice(); }, false},
      {"one device offline", [] { return two_mice(true, false); }, false},
      {"capabilities changed",
       [&] { return std::vector{bolt("AB", {paired(1, "M1", true, core::config::DeviceKind::Mouse, other), paired(2, "M2")})}; },
       true},
      {"a device fewer", [] { return std::vector{bolt("AB", {paired(1, "M1")})}; }, true},
      {"the active device moves", [] { return two_mice(false, true); }, true},
  };
  for (const Case& c : cases) {
    OrchestratorFixture f(kTwoMiceByRoute);
    apply_inventory(f.orch, two_mice(), {}, false);
    // Set after the first pass, which builds the maps itself and would replace an earlier marker.
    mark_hook_maps(f.orch);
    apply_inventory(f.orch, c.next(), {}, false);
    EXPECT_EQ(hook_maps_rebuilt(f.orch), c.rebuilt) << c.what;
  }
}

TEST(ApplyPass, LightPowerFollowsManualChoiceThenCamera) {
  struct Case {
    const char* what;
    bool auto_camera;
    std::optional<bool> camera;
    std::optional<bool> manual;
    bool power;
  };
  // The configured power is off, so a true result can only come from the camera. The first case
  // sets both camera and manual choice to on and still expects off: without `auto_camera` neither
  // counts.
  const Case cases[] = {
      {"no camera link: configured", false, true, true, false},
      {"camera unknown: configured", true, std::nullopt, std::nullopt, false},
      {"camera known", true, true, std::nullopt, true},
      {"manual choice wins", true, true, false, false},
  };
  for (const Case& c : cases) {
    OrchestratorFixture f(fmt::format(
        "schema_version = 7\n[devices.'raw:046d:c900:ff43:0202:stable:usb1'.light]\nenabled = false\nauto_camera = {}\n",
        c.auto_camera));
    apply_inventory(f.orch, {}, {litra("stable:usb1")}, false);
    ASSERT_EQ(f.orch.devices().size(), 1u) << c.what;
    // An empty value skips the setter, which leaves the camera unknown. That is not the same as
    // off.
    if (c.camera) f.orch.set_camera_active(*c.camera);
    if (c.manual) {
      ASSERT_TRUE(f.orch.set_manual_light_power(*f.orch.devices()[0].route, *c.manual)) << c.what;
    }
    const auto writes = connect_writes(f.orch, f.orch.devices()[0]);
    ASSERT_TRUE(writes && writes->light) << c.what;
    EXPECT_EQ(writes->light->enabled, c.power) << c.what;
  }
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
