// The run loop's context passes on a real orchestrator: when the profile
// switches, what the button worker is told, and camera-linked lights.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

#include "agent_core/hardware/light/delivery.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "device/inventory/standalone.hpp"
#include "kit/emulator/litra.hpp"
#include "kit/run_awaitable.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::hid::route::DeviceRoute;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;
using testing::bolt;
using testing::OrchestratorFixture;
using testing::paired;
using Kind = PointerTarget::Kind;

// Takes the button worker's place and records what a pass tells it: targets by value and in order,
// profile switches as a count.
struct RecordingSink final : ButtonEventSink {
  void submit_target_changed(const PointerTarget& target) override { targets.push_back(target); }
  // An asio awaitable starts suspended, so the count rises when the pass awaits the result, not at
  // the call itself.
  asio::awaitable<void> profile_changed() override {
    ++epochs;
    co_return;
  }
  std::vector<PointerTarget> targets;
  int epochs = 0;
};

// Back is Copy while editor is the deciding application and MouseBack otherwise. The device key is
// the lower-case form of receiver "AB" with slot 1, the device that Passes adds; a different
// receiver or slot there would leave this entry unused.
constexpr std::string_view kPerApp =
    "schema_version = 7\n"
    "[devices.'receiver:ab:slot:1'.per_app_bindings.editor]\nBack = 'Copy'\n";

// Without an application name, app stays unset, so window(Kind::Unknown) is a pointer about which
// nothing is known.
PointerWindow window(Kind kind, std::string app = {}, std::uint32_t pid = 0, std::uint64_t id = 0) {
  PointerWindow w{std::nullopt, PointerTarget{kind, pid, id}};
  if (!app.empty()) w.app = hook::ForegroundApp::from_id(std::move(app));
  return w;
}

// Runs a pass to its end.
void run(asio::io_context& io, asio::awaitable<void> pass) {
  // Wraps the pass in a coroutine that returns a bool, so run_awaitable has a value to hand back.
  // The pass goes in as a parameter, which lives in the coroutine frame, so nothing depends on the
  // lifetime of the lambda.
  kit::run_awaitable(io, [](asio::awaitable<void> p) -> asio::awaitable<bool> {
    co_await std::move(p);
    co_return true;
  }(std::move(pass)));
}

struct Passes : ::testing::Test {
  // Members are initialised in declaration order, so f must stay declared before shared, which
  // takes the orchestrator out of it. From then on tests reach the orchestrator through shared,
  // not f.orch.
  Passes() : f(kPerApp), shared(std::move(f.orch)) {
    auto o = kit::run_awaitable(io, shared.lock());
    apply_inventory(*o, {bolt("AB", {paired(1, "M1")})}, {}, false);
  }
  void foreground(std::optional<hook::ForegroundApp> app) {
    run(io, run_foreground_pass(shared, std::move(app), sink));
  }
  void pointer(PointerWindow w) { run(io, run_pointer_pass(shared, held, std::move(w), sink)); }
  // Returns a copy, so maps read before a pass can be compared with those after it. The lock lasts
  // for this one expression.
  HookMaps maps() { return kit::run_awaitable(io, shared.lock())->shared().hook_maps->copy(); }
  std::uint64_t revision() { return kit::run_awaitable(io, shared.lock())->snapshot().revision(); }

  asio::io_context io;
  OrchestratorFixture f;
  SharedOrchestrator shared;
  RecordingSink sink;
  std::optional<PointerWindow> held;
};

TEST_F(Passes, ForegroundSwitchesTheProfileOnlyWhenTheIdChanges) {
  pointer(window(Kind::Unsupported));  // the foreground application decides
  foreground(hook::ForegroundApp::from_id("editor"));
  EXPECT_EQ(maps().tap_bindings.at(BindingButton::Form::Back), Binding(ActionKind::Copy));
  EXPECT_EQ(sink.epochs, 1);

  // Read after the first switch: the same id again must leave it alone, and the later change of
  // display name must add exactly one.
  const std::uint64_t r = revision();
  foreground(hook::ForegroundApp::from_id("editor"));
  EXPECT_EQ(revision(), r);
  EXPECT_EQ(sink.epochs, 1);

  // Only the display name: published, no switch.
  foreground(hook::ForegroundApp{"editor", "Editor"});
  EXPECT_EQ(revision(), r + 1);
  EXPECT_EQ(sink.epochs, 1);

  // Our own interface still switches the profile.
  foreground(hook::ForegroundApp::from_id("org.quillfen.quillfen-dev"));
  EXPECT_EQ(sink.epochs, 2);
  EXPECT_EQ(maps().tap_bindings.at(BindingButton::Form::Back), Binding(ActionKind::MouseBack));
}

TEST_F(Passes, PointerTargetEvents) {
  struct Step {
    const char* name;
    PointerWindow next;
    bool sends;
  };
  // The steps form a chain, each judged against the target the one before it left, so reordering
  // them changes what is expected. The application is not part of the target: going from editor to
  // term on window 9 sends nothing, while window 10 with the same application does.
  const Step steps[] = {
      {"unidentified to unavailable", window(Kind::Unsupported), true},
      {"unavailable to unavailable", window(Kind::Unsupported), false},
      {"unavailable to unidentified", window(Kind::Unknown), true},
      {"to a window", window(Kind::Window, "editor", 7, 9), true},
      {"same window, other class", window(Kind::Window, "term", 7, 9), false},
      {"another window", window(Kind::Window, "term", 7, 10), true},
      {"the desktop", window(Kind::NoWindow), true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // A held value must be gone after the pass even when the target did not change, because the
    // new reading takes its place.
    held = window(Kind::Unknown);
    sink.targets.clear();
    pointer(s.next);
    EXPECT_FALSE(held);
    EXPECT_EQ(sink.targets.size(), s.sends ? 1u : 0u);
    // The size check above does not stop the test, so an empty list must not be indexed.
    if (s.sends && !sink.targets.empty()) {
      EXPECT_EQ(sink.targets[0], s.next.target);
    }
  }
  // A class change alone rebuilt the maps for the window's application.
  pointer(window(Kind::Window, "editor", 7, 10));
  EXPECT_EQ(maps().tap_bindings.at(BindingButton::Form::Back), Binding(ActionKind::Copy));
  EXPECT_EQ(maps().pointer_target, (PointerTarget{Kind::Window, 7, 10}));
  // The passes above changed the bindings without a single profile_changed call; the sink heard of
  // targets only.
  EXPECT_EQ(sink.epochs, 0);
}

// The pointer is over editor, which has its own Back binding, yet in this mode the maps must stay
// as they were, pointer target included. Only the orchestrator's pointer context takes the new
// value.
TEST_F(Passes, FocusedModeStoresThePointerOnly) {
  {
    // The block releases the lock before maps() asks for it again.
    auto o = kit::run_awaitable(io, shared.lock());
    core::config::Config next = o->config();
    next.app_settings.mouse_profile_target = core::config::MouseProfileTarget::Focused;
    apply_config(*o, next);
  }
  const HookMaps before = maps();
  pointer(window(Kind::Window, "editor", 7, 9));
  EXPECT_EQ(maps(), before);
  EXPECT_TRUE(sink.targets.empty());
  EXPECT_EQ(kit::run_awaitable(io, shared.lock())->pointer_context(), window(Kind::Window, "editor", 7, 9));
}

// Follows a camera change all the way to an emulated light: the pass picks the linked devices, the
// light's worker sends the command, and the emulator's state shows the result.
TEST(CameraPass, LinkedLightTurnsOnThroughItsWorker) {
  OrchestratorFixture f;
  auto light = std::make_shared<kit::emulator::Litra>(0xC900, "Litra Glow", "camera-pass");
  const kit::sysfs::Node& node = f.bench.serve(light);
  asio::io_context io;
  auto list = kit::run_awaitable(io, f.bench.transport()->enumerate_nodes());
  ASSERT_TRUE(list);
  auto info = hid::testing::find_info(*list, node, 0xFF43, 0x0202);
  ASSERT_TRUE(info);

  ManagedDevice d{};
  d.key = "litra";
  // Built from the same ids and usage pair that found the node, plus the node's raw identity, so
  // the route leads to this emulator.
  d.route = DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202,
                                            device::inventory::standalone::raw_identity(*info)}};
  core::config::LightCapabilities caps;
  caps.power = true;
  d.light = caps;
  d.online = true;
  // Shares the route and capabilities but gets settings without auto_camera, so the pass must skip
  // it. That is why the lights field below reads 1 and not 2.
  ManagedDevice unlinked = d;
  unlinked.key = "unlinked";
  f.edit_devices([&](std::vector<ManagedDevice>& devices) { devices = {d, unlinked}; });
  core::config::LightSettings settings;
  // The stored setting and the manual choice below both say off, so only the camera can be the
  // reason the light ends up on.
  settings.enabled = false;
  settings.auto_camera = true;
  f.edit_config([&](core::config::Config& c) {
    c.devices["litra"].light = settings;
    c.devices["unlinked"].light = core::config::LightSettings{};
  });
  ASSERT_TRUE(f.orch.set_manual_light_power(*d.route, false));

  apply_camera_state(f.orch, true);
  // The command runs on the light's worker, after the pass has returned. Waiting for its log event
  // and then for the received report keeps the state check from running too early.
  ASSERT_TRUE(f.capture.wait_for("light re-apply completed", hardware::light::kTarget));
  ASSERT_TRUE(f.bench.served(0).wait_received(1));  // the light has handled the power command
  EXPECT_TRUE(light->state().on);
  EXPECT_TRUE(f.orch.manual_light_power().empty());
  EXPECT_EQ(f.orch.snapshot().snapshot().camera_active, true);
  auto events = f.capture.find("applied camera-linked light state", kTarget);
  ASSERT_EQ(events.size(), 1u);
  // No camera state was known before this first call.
  EXPECT_EQ(log::to_text(*events[0].field("previous")), "None");
  EXPECT_EQ(log::to_text(*events[0].field("lights")), "1");

  // The same state again changes nothing and logs nothing.
  apply_camera_state(f.orch, true);
  EXPECT_EQ(f.capture.count("applied camera-linked light state", kTarget), 1u);

  // No camera-linked light at all: still logged, choices still discarded.
  OrchestratorFixture g;
  ManagedDevice offline = d;
  offline.key = "x";
  offline.online = false;
  g.edit_devices([&](std::vector<ManagedDevice>& devices) { devices = {offline}; });
  ASSERT_TRUE(g.orch.set_manual_light_power(*offline.route, true));
  // This second orchestrator has no earlier camera state either, so even false counts as a change
  // and the pass does its work.
  apply_camera_state(g.orch, false);
  EXPECT_TRUE(g.orch.manual_light_power().empty());
  EXPECT_EQ(g.capture.count("applied camera-linked light state", kTarget), 1u);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
