// Opening the Actions Ring on a trigger: toggling, the device and layout
// chosen, and the haptics device.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/orchestrator/ring_opening.hpp"
#include "kit/run_awaitable.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::action_ring {
namespace {

using core::binding::Action;
using core::binding::action_ring::RingPosition;
using core::hid::route::DeviceRoute;

using namespace std::chrono_literals;
using core::binding::ActionKind;
using namespace core::binding::action_ring;
using orchestrator::open_ring_session;
using orchestrator::testing::bolt;
using orchestrator::testing::OrchestratorFixture;
using orchestrator::testing::paired;

const std::string kRingMouse = "serial:m1";
const DeviceRoute kMouseRoute{DeviceRoute::Bolt{"AB", 1}};

// The result of create is dereferenced directly, so pass only kinds that the ring accepts as
// actions.
ActionRingLayout one_slot(ActionKind kind) {
  ActionRingLayout l;
  l.slots.emplace(RingPosition::Top, ActionRingEntry{*RingAction::create(kind), std::nullopt, std::nullopt});
  return l;
}

// Sets up one online mouse with haptic feedback and a ring whose haptic requests can be read
// through haptics_rx. Tests change the configuration or devices in place, open a session, and then
// look at the ring state, the haptics route in cell and the last request.
struct Opening : ::testing::Test {
  Opening() : ring(make_haptics()) {
    core::config::Capabilities caps = orchestrator::testing::mouse_caps();
    caps.haptic_feedback = true;
    orchestrator::apply_inventory(f.orch, {bolt("AB", {paired(1, "M1", true, core::config::DeviceKind::Mouse, caps)})},
                                  {}, false);
    f.edit_config([](core::config::Config& c) { c.app_settings.language = "fr"; });
    EXPECT_EQ(f.orch.devices().at(0).key, kRingMouse);
  }
  HapticWatch::Sender make_haptics() {
    // The watch starts with a stale request, so a test can tell a deliberate reset from a value
    // nobody touched.
    auto [tx, rx] = rt::watch<std::optional<HapticRequest>>(HapticRequest{kMouseRoute, 9, "stale"});
    haptics_rx.emplace(std::move(rx));
    // The explicit move is needed because a structured binding is not moved implicitly on return.
    return std::move(tx);
  }
  template <class F>
  void edit_ring(F change) {
    // Indexing creates the device's table if the configuration has none yet.
    f.edit_config([&](core::config::Config& c) { change(c.devices[kRingMouse].action_ring); });
  }
  // Opens with the orchestrator as it stands: whether a session is open.
  bool open(std::optional<std::string> key = std::nullopt) {
    open_ring_session(ring, f.orch, cell, key);
    return ring.state().invocation.has_value();
  }

  // Declaration order matters: members are initialised in this order, and building the ring calls
  // make_haptics, which fills haptics_rx. The receiver must therefore be constructed before the
  // ring.
  OrchestratorFixture f;
  std::optional<HapticWatch::Receiver> haptics_rx;
  ActionRing ring;
  HapticCheckSlot cell;
};

TEST_F(Opening, SecondTriggerClosesTheRingAndAStaleOneDoesNotCount) {
  asio::io_context io;
  // The orchestrator moves into the shared handle, so the rest of this test goes through shared
  // and not f.orch.
  orchestrator::SharedOrchestrator shared(std::move(f.orch));
  auto trigger = [&] {
    // The coroutine lambda captures nothing and receives everything as parameters, because
    // parameters live in the coroutine frame while captures would live in the lambda object.
    kit::run_awaitable(io, [](ActionRing& r, orchestrator::SharedOrchestrator s, HapticCheckSlot& c)
                               -> asio::awaitable<bool> {
      co_await orchestrator::run_ring_trigger_pass(r, std::move(s), c, std::nullopt);
      co_return true;
    }(ring, shared, cell));
  };
  trigger();
  ASSERT_TRUE(ring.state().invocation);
  EXPECT_EQ(ring.state().invocation->invocation_id, 1u);
  EXPECT_EQ(ring.state().invocation->language, "fr");
  EXPECT_EQ(ring.state().invocation->entries.size(), 8u);  // the built-in layout
  trigger();
  EXPECT_FALSE(ring.state().invocation);

  // Twenty seconds on, an open session is dropped as stale and a new one opens.
  const Clock::time_point t0 = Clock::now();
  {
    // The inner block ends the lock before trigger() runs the next pass on the same shared
    // orchestrator.
    auto o = kit::run_awaitable(io, shared.lock());
    open_ring_session(ring, *o, cell, std::nullopt, t0 - 20s);
  }
  // The session was opened at t0 - 20s, so it does not count as an open ring being closed. A true
  // result would make a trigger close the ring instead of opening it.
  EXPECT_FALSE(ring.close_open_ring(t0));
  trigger();
  ASSERT_TRUE(ring.state().invocation);
  // The first session had id 1 and the backdated one took 2, so the new one is 3; ids are not
  // reused after a close.
  EXPECT_EQ(ring.state().invocation->invocation_id, 3u);
}

TEST_F(Opening, NothingOpens) {
  struct Case {
    const char* name;
    void (*change)(Opening&);
    std::optional<std::string> key;
  };
  // Each change blocks opening for one reason. In the last row, index 5 lies past the single
  // managed device, which leaves none active.
  const Case cases[] = {
      {"a key of no managed device", [](Opening&) {}, "serial:nobody"},
      {"ring disabled", [](Opening& t) { t.edit_ring([](ActionRingConfig& r) { r.enabled = false; }); }, std::nullopt},
      {"empty layout", [](Opening& t) { t.edit_ring([](ActionRingConfig& r) { r.default_layout.slots.clear(); }); },
       std::nullopt},
      {"no active device", [](Opening& t) { t.f.orch.replace_devices(t.f.orch.devices(), 5); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    EXPECT_FALSE(open(c.key));
    // Undoes whatever the row changed: an empty device table restores the ring defaults, and index
    // 0 makes the mouse active again. Otherwise a ring left disabled would let later rows pass for
    // the wrong reason.
    f.edit_config([](core::config::Config& config) { config.devices[kRingMouse] = {}; });
    f.orch.replace_devices(f.orch.devices(), 0);
  }
}

TEST_F(Opening, LayoutForTheApplicationInFront) {
  // Each layout puts a different action in the top slot, so the action that runs reveals which
  // layout was chosen.
  edit_ring([](ActionRingConfig& r) {
    r.default_layout = one_slot(ActionKind::Copy);
    r.per_app["exe:tool.exe"] = one_slot(ActionKind::Paste);
    r.per_app["TOOL.EXE"] = one_slot(ActionKind::Cut);
  });
  struct Case {
    std::optional<std::string> app;
    ActionKind top;
  };
  const Case cases[] = {
      {std::nullopt, ActionKind::Copy},
      {"C:\\Apps\\TOOL.EXE", ActionKind::Paste},  // "exe:" with the lower-cased file name
      {"/opt/tool.exe", ActionKind::Paste},
      {"TOOL.EXE", ActionKind::Cut},              // exact entry only
      {"tool.exe", ActionKind::Copy},             // no '/' or '\': never the "exe:" key
      {"editor", ActionKind::Copy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app.value_or("none"));
    f.orch.set_foreground_app_id(c.app);
    // Starts empty, so the comparison below also fails if activation never calls back before it
    // returns.
    std::optional<Action> ran;
    open_ring_session(ring, f.orch, cell, kRingMouse);
    ASSERT_TRUE(ring.state().invocation);
    ring.action_ring_activate(ring.state().invocation->invocation_id, RingPosition::Top,
                              [&](const Action& a, const std::optional<std::string>& key, PointerTarget) {
                                ran = a;
                                EXPECT_EQ(key, kRingMouse);
                              });
    EXPECT_EQ(ran, Action(c.top));
  }
}

TEST_F(Opening, HapticsDevice) {
  open(kRingMouse);
  // Opening stores the route of the device that will play the haptics, here the mouse's own.
  EXPECT_EQ(cell.get(), kMouseRoute);
  // The watch is reset: a wake-up without a cue.
  EXPECT_EQ(*haptics_rx->borrow(), std::nullopt);
  ring.action_ring_hover(ring.state().invocation->invocation_id, RingPosition::Top);
  EXPECT_EQ(*haptics_rx->borrow(), (HapticRequest{kMouseRoute, hover_pattern, "hover"}));

  // With haptics switched off for the ring, opening clears the stored route, and the hover below
  // sends no request. The earlier session is still open here: open_ring_session does not toggle,
  // that belongs to the trigger pass.
  edit_ring([](ActionRingConfig& r) { r.haptics = false; });
  open(kRingMouse);
  EXPECT_EQ(cell.get(), std::nullopt);
  ring.action_ring_hover(ring.state().invocation->invocation_id, RingPosition::Top);
  EXPECT_EQ(*haptics_rx->borrow(), std::nullopt);

  // Switched on again so that the missing device capability is the only reason left for an empty
  // route.
  edit_ring([](ActionRingConfig& r) { r.haptics = true; });
  f.edit_devices([](std::vector<orchestrator::ManagedDevice>& devices) {
    devices[0].capabilities->haptic_feedback = false;
  });
  open(kRingMouse);
  EXPECT_EQ(cell.get(), std::nullopt);
}

}  // namespace
}  // namespace quillfen::agent_core::action_ring
