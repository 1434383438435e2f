/*
 * Tests how a bound action is carried out, from the decisions up to the effects. The recheck
 * compares a captured target with what the pointer queries answer now, the navigation debounce is
 * given its times by hand, and execute_action joins both with scripted queries. Exec collects
 * injected actions in a list, while DpiRig sends device actions to emulated devices. Device writes
 * finish in the background, so those tests wait for a log line before they read the device.
 */
#include "agent_core/runtime/executor.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "agent_core/hardware/writers.hpp"
#include "agent_core/runtime/support.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::runtime {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using hook::linux::pointer::PointerTarget;

using namespace std::chrono_literals;
using Kind = PointerTarget::Kind;
using V = TargetVerdict::Kind;

PointerTarget window(std::uint32_t pid, std::uint64_t id) { return PointerTarget{Kind::Window, pid, id}; }

// Scripted X11 answers that count the queries.
struct Queries {
  PointerTarget under = PointerTarget::of(Kind::Unknown);
  bool active = false;
  int calls = 0;
  std::shared_ptr<const PointerQueries> make() {
    return std::make_shared<const PointerQueries>(PointerQueries{
        [this] {
          ++calls;
          return under;
        },
        [this](const PointerTarget&) {
          ++calls;
          return active;
        }});
  }
};

// The target must be the same now as at capture, in both pid and window id. Actions that need the
// focus must also find that window active, while pointer and device actions skip that check. The
// desktop has no focus to offer, and Unsupported is rejected even when unchanged.
TEST(Recheck, VerdictTable) {
  const CapturedTarget on_w = CapturedTarget::captured(window(10, 0xA));
  const CapturedTarget on_desktop = CapturedTarget::captured(PointerTarget::of(Kind::NoWindow));
  const CapturedTarget on_unknown = CapturedTarget::captured(PointerTarget::of(Kind::Unknown));
  struct Case {
    std::string name;
    CapturedTarget captured;
    // The scripted answers at the time of the recheck: the target under the pointer, and whether
    // the captured window is active.
    PointerTarget now;
    bool active;
    Action action;
    TargetVerdict verdict;
  };
  // For window 10/0xA with active false, LeftClick proceeds and Copy is rejected, so the action
  // alone makes the difference. VolumeUp needs no focus, as its desktop case shows, so its two
  // rejections come from the changed pid and window id.
  const std::vector<Case> cases = {
      {"same window, pointer action", on_w, window(10, 0xA), false, ActionKind::LeftClick, TargetVerdict::proceed()},
      {"same window, still active", on_w, window(10, 0xA), true, ActionKind::Copy, TargetVerdict::proceed()},
      {"same window, no longer active", on_w, window(10, 0xA), false, ActionKind::Copy, TargetVerdict::rejected()},
      {"other pid", on_w, window(11, 0xA), true, ActionKind::VolumeUp, TargetVerdict::rejected()},
      {"other window id", on_w, window(10, 0xB), true, ActionKind::VolumeUp, TargetVerdict::rejected()},
      {"window became the desktop", on_w, PointerTarget::of(Kind::NoWindow), true, ActionKind::LeftClick,
       TargetVerdict::rejected()},
      {"window query now fails", on_w, PointerTarget::of(Kind::Unknown), true, ActionKind::LeftClick,
       TargetVerdict::rejected()},
      {"desktop, pointer action", on_desktop, PointerTarget::of(Kind::NoWindow), false, ActionKind::VolumeUp,
       TargetVerdict::proceed()},
      {"desktop, focus action", on_desktop, PointerTarget::of(Kind::NoWindow), true, ActionKind::Copy,
       TargetVerdict::rejected()},
      {"desktop, shell command", on_desktop, PointerTarget::of(Kind::NoWindow), true,
       Action::run_shell_command("true"), TargetVerdict::rejected()},
      {"unknown both times, no focus check", on_unknown, PointerTarget::of(Kind::Unknown), false, ActionKind::Copy,
       TargetVerdict::proceed()},
      {"unknown both times, navigation capture",
       CapturedTarget{CaptureMode::CapturedNavigation, 77, PointerTarget::of(Kind::Unknown)},
       PointerTarget::of(Kind::Unknown), false, ActionKind::BrowserBack, TargetVerdict::navigation_unavailable(77)},
      {"unsupported", CapturedTarget::captured(PointerTarget::of(Kind::Unsupported)),
       PointerTarget::of(Kind::Unsupported), true, ActionKind::LeftClick, TargetVerdict::rejected()},
      {"device action is pointer-only", on_desktop, PointerTarget::of(Kind::NoWindow), false,
       ActionKind::CycleDpiPresets, TargetVerdict::proceed()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queries q{c.now, c.active};
    EXPECT_EQ(recheck_pointer_target(c.captured, c.action, *q.make()), c.verdict);
  }
}

// These two modes are decided by the capture alone. The scripted answers would match the captured
// window, so the second verdict can come only from the mode, and its pid 42 is handed through
// unchanged.
TEST(Recheck, UncheckedAndNavigationUnavailableQueryNothing) {
  Queries q{window(1, 1), true};
  auto queries = q.make();
  EXPECT_EQ(recheck_pointer_target(CapturedTarget::unchecked(), ActionKind::Copy, *queries), TargetVerdict::proceed());
  EXPECT_EQ(recheck_pointer_target(CapturedTarget{CaptureMode::NavigationUnavailable, 42, window(1, 1)},
                                   ActionKind::Copy, *queries),
            TargetVerdict::navigation_unavailable(42));
  EXPECT_EQ(q.calls, 0);
}

// begin() gives a stamp when a dispatch may go ahead and nothing while an earlier one is too
// recent. Times are arguments, so the test needs no sleeping.
TEST(NavigationDebounce, WindowRunsFromTheEndOfTheLastDispatch) {
  // Well away from the clock's zero, so that a time slightly before t0 is still an ordinary
  // reading.
  const Clock::time_point t0 = Clock::time_point() + 1000s;
  NavigationDebounce d;
  auto stamp = d.begin(ActionKind::BrowserBack, t0);
  ASSERT_TRUE(stamp);
  EXPECT_FALSE(d.begin(ActionKind::BrowserBack, t0 + 100ms));
  EXPECT_TRUE(d.begin(ActionKind::BrowserForward, t0 + 100ms)) << "directions are apart";
  EXPECT_FALSE(d.begin(ActionKind::BrowserBack, t0 - 1ms)) << "a reading before the stamp counts as less";

  // Moves the stamp to t0 + 120 ms. The try at 200 ms is then only 80 ms later and is refused,
  // although it lies 200 ms after the start; the one at 270 ms is exactly 150 ms later and passes.
  d.refresh(ActionKind::BrowserBack, *stamp, t0 + 120ms);  // the dispatch took 120 ms
  EXPECT_FALSE(d.begin(ActionKind::BrowserBack, t0 + 200ms));
  EXPECT_TRUE(d.begin(ActionKind::BrowserBack, t0 + 270ms));

  // A withdrawn stamp leaves the slot empty; a stale one changes nothing.
  NavigationDebounce e;
  auto first = e.begin(ActionKind::BrowserBack, t0);
  e.withdraw(ActionKind::BrowserBack, *first);
  auto second = e.begin(ActionKind::BrowserBack, t0 + 1ms);
  ASSERT_TRUE(second);
  // The slot now holds the second stamp, so the first no longer matches. Had this emptied the
  // slot, the try at 100 ms would pass; had the refresh below moved it to 500 ms, the try at 151
  // ms, which is 150 ms after the second stamp, would fail.
  e.withdraw(ActionKind::BrowserBack, *first);
  e.refresh(ActionKind::BrowserBack, *first, t0 + 500ms);
  EXPECT_FALSE(e.begin(ActionKind::BrowserBack, t0 + 100ms));
  EXPECT_TRUE(e.begin(ActionKind::BrowserBack, t0 + 151ms));
}

// An executor whose injector records, with its own debounce table.
struct Exec {
  Queries q;
  std::mutex m;
  std::vector<std::string> injected;
  std::pair<rt::UnboundedSender<ActionRingTrigger>, rt::MpscReceiver<ActionRingTrigger>> ring =
      rt::unbounded_mpsc<ActionRingTrigger>();
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  ActionExecutor ex{orchestrator::make_shared_table<orchestrator::DpiCycle>(), {{}, {}, {}, gate.second, {}},
                    ring.first, q.make(), std::make_shared<NavigationDebounce>(),
                    [this](const Action& a) {
                      // The action worker test calls the injector from another thread, hence the
                      // lock.
                      std::lock_guard lock(m);
                      injected.push_back(a.log_label());
                    },
                    {}};
};

// Ring triggers are sent on before any recheck, so even a target that would be rejected gets
// through and the queries are never asked. The device key, or its absence, travels with the
// trigger.
TEST(Executor, RingTriggersSkipTheRecheckAndCarryTheKey) {
  log::ScopedCapture logs;
  Exec e;
  const auto rejected = CapturedTarget::captured(window(1, 1));  // the queries answer Unknown
  execute_action(e.ex, ActionKind::ShowActionsRing, std::nullopt, rejected);
  execute_action(e.ex, ActionKind::ShowActionsRing, "dev-1", rejected);
  EXPECT_EQ(e.ring.second.try_recv(), ActionRingTrigger{std::nullopt});
  EXPECT_EQ(e.ring.second.try_recv(), ActionRingTrigger{"dev-1"});
  EXPECT_EQ(e.q.calls, 0);
  {
    // Moving the receiver into this block destroys it at the closing brace, so the next trigger
    // finds nobody to take it.
    auto gone = std::move(e.ring.second);
  }
  execute_action(e.ex, ActionKind::ShowActionsRing, std::nullopt, rejected);
  EXPECT_EQ(logs.count("Actions Ring runtime unavailable — trigger ignored", kTarget), 1u);
}

TEST(Executor, RejectedTargetsSkipAndNavigationUnavailableSuppressesOnlyNavigation) {
  log::ScopedCapture logs;
  Exec e;
  // The queries answer Unknown by default, which is not window 1/1, so Copy is skipped and never
  // reaches the injector.
  execute_action(e.ex, ActionKind::Copy, std::nullopt, CapturedTarget::captured(window(1, 1)));
  auto skipped = logs.find("mouse action target unavailable or no longer matches — skipped", kTarget);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(log::to_text(*skipped[0].field("action")), "Copy");

  const CapturedTarget unavailable{CaptureMode::NavigationUnavailable, 4321, {}};
  // The debounce stamp is taken before the verdict is known. As nothing is dispatched here, it has
  // to be given back, or the retry below would be refused.
  execute_action(e.ex, ActionKind::BrowserBack, std::nullopt, unavailable);
  auto suppressed = logs.find("captured Safari navigation unavailable — keyboard fallback suppressed", kTarget);
  ASSERT_EQ(suppressed.size(), 1u);
  EXPECT_EQ(log::to_text(*suppressed[0].field("pid")), "4321");
  // Its stamp was withdrawn: an immediate retry is not debounced.
  execute_action(e.ex, ActionKind::BrowserBack, std::nullopt, CapturedTarget::unchecked());
  // This follows right after a Back that did go out, so it is the one debounced call. Paste below
  // is not navigation and is injected in spite of the unavailable capture.
  execute_action(e.ex, ActionKind::BrowserBack, std::nullopt, CapturedTarget::unchecked());
  execute_action(e.ex, ActionKind::Paste, std::nullopt, unavailable);
  EXPECT_EQ(logs.count("browser nav debounced — duplicate dispatch path suppressed", kTarget), 1u);
  EXPECT_EQ(e.injected, (std::vector<std::string>{"Browser Back", "Paste"}));
}

using hardware::testing::bolt_slot;
using hardware::testing::direct_route;
using hardware::testing::field;

// Real device writers over emulated devices: a mouse paired in slot 3 and a direct one. The
// injector is left empty, as these tests run device actions only.
struct DpiRig : hardware::testing::Writers {
  Queries q;
  std::shared_ptr<kit::emulator::HidppDevice> mouse = pair(3, kit::emulator::presets::mouse());
  std::pair<rt::UnboundedSender<ActionRingTrigger>, rt::MpscReceiver<ActionRingTrigger>> ring =
      rt::unbounded_mpsc<ActionRingTrigger>();
  ActionExecutor ex{orchestrator::make_shared_table<orchestrator::DpiCycle>(), ctx, ring.first,
                    q.make(), std::make_shared<NavigationDebounce>(), {}, {}};

  DpiRig() {
    // Positions count from zero. The active device stands on its third preset, 3200; "wired" can
    // be reached only by its key; "empty" is known but has nothing to cycle through.
    orchestrator::DpiCycle cycle;
    cycle.device_key = "bolt-mouse";
    cycle.entries.emplace("bolt-mouse", orchestrator::DpiCycleEntry{{800, 1600, 3200}, bolt_slot(3), 2});
    cycle.entries.emplace("wired", orchestrator::DpiCycleEntry{{400, 1200}, direct_route(), 0});
    cycle.entries.emplace("empty", orchestrator::DpiCycleEntry{{}, bolt_slot(2), 0});
    ex.dpi_cycle->replace(std::move(cycle));
  }
  void run(const Action& a, std::optional<std::string_view> key = std::nullopt) {
    execute_action(ex, a, key, CapturedTarget::unchecked());
  }
};

// Without a key the action goes to the table's active device. With a key it goes to that device
// only, and an unknown key does not fall back to the active one.
TEST(Executor, DpiActionsStepTheCycleAndWriteInTheBackground) {
  DpiRig r;
  r.run(ActionKind::CycleDpiPresets);  // the cursor was on 3200: wraps to 800
  // The log line marks the end of the background write; the emulated DPI is read only after it.
  // Later waits ask for a higher count because earlier lines stay in the capture.
  ASSERT_TRUE(r.wait_for("DPI written to device"));
  EXPECT_EQ(r.mouse->dpi(), 800);
  EXPECT_EQ(field(r.find("DPI action → writing to device").at(0), "dpi"), "800");
  EXPECT_EQ(field(r.find("DPI written to device").at(0), "index"), "3");

  r.run(core::binding::Action::set_dpi_preset(9));  // past the end: the last preset
  ASSERT_TRUE(r.wait_for("DPI written to device", 2));
  EXPECT_EQ(r.mouse->dpi(), 3200);

  r.run(core::binding::Action::set_dpi_preset(1), "wired");  // the given key, not the active device
  ASSERT_TRUE(r.wait_for("DPI written to device", 3));
  EXPECT_EQ(r.direct->dpi(), 1200);
  EXPECT_EQ(field(r.find("DPI written to device").at(2), "index"), "255");

  r.run(ActionKind::CycleDpiPresets, "not-there");
  r.run(ActionKind::CycleDpiPresets, "empty");
  const auto none = r.find("no DPI presets configured for active device — press ignored");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(field(none[0], "action"), "Cycle DPI Presets");
  // Still the three writes from above: the two ignored presses started none.
  EXPECT_EQ(r.find("DPI action → writing to device").size(), 3u);
  r.ex.dpi_cycle->read([](const orchestrator::DpiCycle& c) {
    // The position is stored as 2, not as the requested 9, so a later cycle continues from an
    // entry that exists.
    EXPECT_EQ(c.entries.at("bolt-mouse").position, 2u);  // the set stored the capped index
  });
}

TEST(Executor, SmartShiftToggleFindsTheRouteOrSkips) {
  DpiRig r;
  // The toggle is checked against the mode found here, so the test does not depend on which mode
  // the emulated mouse starts in.
  const auto before = r.mouse->smartshift();
  r.run(ActionKind::ToggleSmartShift);
  ASSERT_TRUE(r.wait_for("SmartShift toggled"));
  EXPECT_EQ(r.find("SmartShift toggle → flipping wheel mode").size(), 1u);
  EXPECT_NE(r.mouse->smartshift().mode, before.mode);

  r.run(ActionKind::ToggleSmartShift, "not-there");
  EXPECT_EQ(r.find("no target device — SmartShift toggle skipped").size(), 1u);
}

// Dropping the only sender closes the queue, but requests already in it must still run before the
// loop returns.
TEST(Executor, ActionWorkerRunsRequestsUntilItsSendersGo) {
  Exec e;
  auto [tx, rx] = rt::mpsc<ActionRequest>(kActionQueueCapacity);
  // The thread gets its own copy of the executor, whose injector still writes into this Exec's
  // list.
  std::thread worker(action_worker_loop, std::move(rx), e.ex);
  ASSERT_TRUE(tx.try_send(ActionRequest{ActionKind::Copy, CapturedTarget::unchecked()}));
  ASSERT_TRUE(tx.try_send(ActionRequest{ActionKind::Undo, CapturedTarget::unchecked()}));
  { auto gone = std::move(tx); }
  // The join also makes the worker's writes visible here, so the list can be read without the
  // lock.
  worker.join();  // ends by itself once drained
  EXPECT_EQ(e.injected, (std::vector<std::string>{"Copy", "Undo"}));
}

}  // namespace
}  // namespace quillfen::agent_core::runtime
