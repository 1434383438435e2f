// The agent end to end on the real kernel, assembled as start-up assembles
// it: an emulated Bolt receiver with a paired mouse served through uhid,
// found by the inventory build over real hidraw, the orchestrator from a
// config.toml, the gesture watcher started by spawn_watcher_threads, the
// input runtime's two workers and the uinput injector. The mouse's gesture
// button is bound to a shortcut: pressing it types the chord on the action
// device, and draining the watchers gives the button back to the firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "agent_core/orchestrator.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "agent_core/watchers/gesture/capture_manager.hpp"
#include "agent_core/watchers/inventory/standalone.hpp"
#include "agent_core/watchers/pointer.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/inventory/build.hpp"
#include "hid/device_io.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/log_text.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"
#include "vm/action_node.hpp"
#include "vm/fake_input.hpp"
#include "vm/config.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace inv = device::inventory;
namespace orch = agent_core::orchestrator;
namespace runtime = agent_core::runtime;
namespace watchers = agent_core::watchers;
using namespace std::chrono_literals;

constexpr std::uint16_t kGestureCid = 0x00C3;

constexpr std::string_view kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n";

// The captured log, for a failure's message.
// The watchers this build has no body for yet wait for their stop.
watchers::WatcherMain idle_watcher() {
  return [](watchers::StopReceiver stop) -> asio::awaitable<watchers::WatcherExit> {
    co_await stop.recv();
    co_return watchers::WatcherExit::StoppedOnRequest;
  };
}

// What start-up makes before the watchers: the orchestrator over the
// configuration with the pointer context applied, and the input runtime's
// workers with the executor over the orchestrator's shared handles.
struct Agent {
  explicit Agent(core::config::Config config)
      : transport(std::make_shared<hid::transport::NativeTransport>()),
        o(orch::Orchestrator::create(orch::Orchestrator::Inputs{std::move(config), transport, gate.first.subscribe(),
                                                                 nullptr,
                                                                 agent_core::observable::Observable::create()})) {
    o.first_profile_pass();
    // The pointer watcher's first value (no X11 session here: unsupported,
    // and the watcher thread is not started), applied as the run loop does.
    orch::apply_pointer_context(o, pointer.borrow().get());
    executor.emplace(runtime::ActionExecutor{o.shared().dpi_cycle,
                                             o.shared().pointer_context(),
                                             rt::unbounded_mpsc<runtime::ActionRingTrigger>().first,
                                             runtime::PointerQueries::x11(),
                                             runtime::NavigationDebounce::process(),
                                             {},
                                             {}});
    buttons.emplace(
        runtime::button::ButtonLifecycleWorker::start(std::make_shared<runtime::ExecutorEffects>(*executor)).value());
    scrolling.emplace(runtime::scroll::ScrollWorker::start(o.shared().scroll_preferences).value());
  }
  ~Agent() {
    // A failed test still stops its watchers before what they use goes.
    if (slot) drain();
    if (buttons) buttons->shutdown();
  }

  // One inventory, published once the receiver lists its paired mouse.
  bool apply_first_inventory(std::uint16_t receiver_pid) {
    asio::io_context io;
    inv::InventoryState inventory;
    inventory.transport = transport;
    inventory.channel_cache = o.shared().channel_cache;
    const auto parts = inv::default_parts();
    watchers::inventory::StandaloneState standalone;
    // The kernel publishes the node in its own time: rebuild until it is in.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      auto receivers = kit::run_awaitable(io, inv::build_inventory(inventory, parts), 60s);
      auto nodes = kit::run_awaitable(io, transport->enumerate_nodes());
      if (receivers && nodes) {
        const bool found = std::ranges::any_of(
            *receivers, [&](const inv::ReceiverInfo& r) { return r.product_id == receiver_pid && !r.devices.empty(); });
        if (found) {
          bool published = false;
          auto snapshot = watchers::inventory::reconcile_standalone(
              standalone, published, std::move(*receivers),
              watchers::inventory::check_raw_ambiguity(watchers::inventory::collect_litra_routes(*nodes)),
              inventory.open_failed);
          orch::apply_inventory(o, snapshot.receivers, snapshot.standalone_devices, snapshot.open_failed);
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The watchers as start-up spawns them; only the gesture watcher has a
  // body in this build.
  void spawn_watchers() {
    watchers::gesture::GestureWatcherInputs in{
        std::make_shared<watchers::gesture::RuntimeOutputs>(buttons->producer(), *executor, scrolling->producer()),
        watchers::gesture::DispatchTimings{},
        o.shared().capture_plan.subscribe(),
        o.shared().pointer_context(),
        o.shared().receiver_access.subscribe(),
        watchers::gesture::CaptureManagerTimings{},
        o.snapshot()};
    watchers::spawn_watcher_threads(
        slot, watchers::WatcherMains{watchers::gesture::gesture_watcher_main(std::move(in)), idle_watcher(),
                                     idle_watcher()});
  }

  watchers::DrainResult drain() {
    asio::io_context io;
    auto handles = std::move(*slot);
    slot.reset();
    return kit::run_awaitable(io, watchers::drain_watchers(std::move(handles)), 60s);
  }

  decltype(hid::device_io::make_gate()) gate = hid::device_io::make_gate();
  rt::WatchReceiver<hook::linux::pointer::PointerWindow> pointer = watchers::pointer::spawn();
  std::shared_ptr<hid::transport::NativeTransport> transport;
  orch::Orchestrator o;
  std::optional<runtime::ActionExecutor> executor;
  std::optional<runtime::button::ButtonLifecycleWorker> buttons;
  std::optional<runtime::scroll::ScrollWorker> scrolling;
  watchers::WatcherSlot slot;
};

TEST(AgentVm, GestureButtonBoundToAShortcutTypesItsChordAndIsRestoredOnDrain) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  log::ScopedCapture capture;
  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse());
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(port) << error;

  Agent agent(read_config(kConfig));
  ASSERT_TRUE(agent.apply_first_inventory(bolt->describe().product_id)) << "the receiver never listed the mouse";
  agent.spawn_watchers();
  const auto diverted = [&] { return mouse->diverted_controls().contains(kGestureCid); };
  // The divert is written while arming; the session listens once arming is
  // done, so a press before then goes to nobody.
  ASSERT_TRUE(capture.wait_for("control capture active", "quillfen_device::session::gesture", 1, 30s))
      << kit::events_text(capture);
  ASSERT_TRUE(diverted()) << "the gesture button was never diverted" << kit::events_text(capture);

  // The first use makes the action device; its chord goes nowhere yet.
  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device" << kit::events_text(capture);
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";

  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  using inject::testing::key;
  const std::vector<Ev> chord{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                              key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};
  // The node may open while the first chord is still being written: what
  // came before the second chord is the end of the first (none, its
  // releases, or all of it).
  std::vector<Ev> keys;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ends_with(keys, chord) && std::chrono::steady_clock::now() < deadline) {
    const auto more = keys_of(node.read(1));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(ends_with(keys, chord)) << "the chord never came whole, in order";
  const std::vector<Ev> before(keys.begin(), keys.end() - static_cast<std::ptrdiff_t>(chord.size()));
  EXPECT_TRUE(before.empty() || before.size() == 3 || before == chord) << before.size() << " stray key events";
  if (before.size() == 3) {
    EXPECT_TRUE(ends_with(chord, before));
  }

  const auto drained = agent.drain();
  EXPECT_TRUE(drained.clean());
  EXPECT_FALSE(diverted()) << "the gesture button was left diverted";
}

}  // namespace
}  // namespace quillfen::testkit
