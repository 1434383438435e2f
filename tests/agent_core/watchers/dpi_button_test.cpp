// The DPI button of an emulated MX Master 3 on a Bolt receiver, from the
// configuration to the mouse: the orchestrator's plan over the real
// inventory, the gesture watcher with the input runtime's workers and the
// executor. Without presets the button keeps its firmware job; with them it
// is diverted and each press writes the next preset.
#include <gtest/gtest.h>


#include "agent_core/orchestrator.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "agent_core/watchers/gesture/capture_manager.hpp"
#include "agent_core/watchers/inventory/standalone.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "core/config/config.hpp"
#include "core/toml/toml.hpp"
#include "device/inventory/build.hpp"
#include "device/inventory/parts.hpp"
#include "hid/bench.hpp"
#include "kit/emulator/presets.hpp"
#include "kit/emulator/receiver.hpp"
#include "kit/log_text.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
namespace emulator = kit::emulator;
namespace orch = orchestrator;
namespace inv = device::inventory;

// Control ids by which the emulated mouse is pressed and by which its set of diverted controls is
// searched.
constexpr std::uint16_t kDpiCid = 0x00C4;
constexpr std::uint16_t kGestureCid = 0x00C3;

// Uses EXPECT because ASSERT needs a function returning void. A configuration that does not
// deserialise marks the test as failed, and an empty one is returned so the caller can go on.
core::config::Config read_config(std::string_view text) {
  auto doc = core::toml::Document::parse(text);
  EXPECT_TRUE(doc.has_value());
  auto config = core::config::Config::deserialize(doc->root());
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().to_string());
  return config ? std::move(*config) : core::config::Config{};
}

// Fills a watcher place that these tests do not need. It sleeps until the stop request and then
// reports a normal exit, so draining the watchers does not wait on it.
WatcherMain idle_watcher() {
  return [](StopReceiver stop) -> asio::awaitable<WatcherExit> {
    co_await stop.recv();
    co_return WatcherExit::StoppedOnRequest;
  };
}

// What start-up and the run loop make of a configuration, over the bench.
struct Agent {
  explicit Agent(std::string_view config)
      : o(orch::Orchestrator::create(orch::Orchestrator::Inputs{read_config(config), bench.transport(), bench.gate(),
                                                                 nullptr, observable::Observable::create()})) {
    // The receiver is served on the bench before anything reads the inventory, with the mouse
    // paired in slot 1.
    receiver = emulator::Receiver::bolt();
    mouse = receiver->pair(1, emulator::presets::mouse());
    bench.serve(receiver);
    o.first_profile_pass();
    // Outside X11 the run loop applies an unsupported pointer context first.
    using hook::linux::pointer::PointerTarget;
    orch::apply_pointer_context(
        o, hook::linux::pointer::PointerWindow{std::nullopt, PointerTarget::of(PointerTarget::Kind::Unsupported)});
    // Shares the orchestrator's DPI cycle and pointer context, so a press is carried out against
    // the state that the configuration and inventory produced.
    executor.emplace(runtime::ActionExecutor{o.shared().dpi_cycle, o.shared().pointer_context(),
                                             rt::unbounded_mpsc<runtime::ActionRingTrigger>().first,
                                             runtime::PointerQueries::x11(), runtime::NavigationDebounce::process(),
                                             {}, {}});
    buttons.emplace(
        runtime::button::ButtonLifecycleWorker::start(std::make_shared<runtime::ExecutorEffects>(*executor)).value());
    scrolling.emplace(runtime::scroll::ScrollWorker::start(o.shared().scroll_preferences, [](core::ScrollDelta) {})
                          .value());
  }
  // The gesture watcher holds producers of both workers, so its threads are drained before the
  // button worker is shut down. The slot is empty if a test stopped before spawning them.
  ~Agent() {
    if (slot) {
      asio::io_context io;
      auto handles = std::move(*slot);
      slot.reset();
      (void)kit::run_awaitable(io, drain_watchers(std::move(handles)), 60s);
    }
    if (buttons) buttons->shutdown();
  }

  // Goes through the orchestrator's own transport and channel cache, and passes an empty result
  // for standalone devices. A failed ASSERT leaves only this function, not the test that called
  // it.
  void apply_inventory() {
    asio::io_context io;
    inv::InventoryState state;
    state.transport = o.shared().light.transport;
    state.channel_cache = o.shared().channel_cache;
    state.timings.arrival_window = 300ms;
    auto receivers = kit::run_awaitable(io, inv::build_inventory(state, inv::default_parts()), 60s);
    ASSERT_TRUE(receivers) << receivers.error().to_string();
    inventory::StandaloneState standalone;
    bool published = false;
    auto snapshot =
        inventory::reconcile_standalone(standalone, published, std::move(*receivers), inventory::RawResult{}, false);
    orch::apply_inventory(o, snapshot.receivers, snapshot.standalone_devices, snapshot.open_failed);
  }

  // Both tests apply the inventory first, so the plan subscribed to here already contains the
  // mouse.
  void spawn_gesture_watcher() {
    gesture::GestureWatcherInputs in{
        std::make_shared<gesture::RuntimeOutputs>(buttons->producer(), *executor, scrolling->producer()),
        gesture::DispatchTimings{},
        o.shared().capture_plan.subscribe(),
        o.shared().pointer_context(),
        o.shared().receiver_access.subscribe(),
        gesture::CaptureManagerTimings{},
        std::nullopt};
    spawn_watcher_threads(slot, WatcherMains{gesture::gesture_watcher_main(std::move(in)), idle_watcher(), idle_watcher()});
  }

  // Readiness is read from a log line, waiting up to 30 seconds for it. Changing that message or
  // its target makes both tests time out here.
  bool armed() { return logs.wait_for("control capture active", "quillfen_device::session::gesture", 1, 30s); }
  bool diverted(std::uint16_t cid) const { return mouse->diverted_controls().contains(cid); }
  void click(std::uint16_t cid) {
    mouse->press(cid);
    mouse->release(cid);
  }

  // Declared first, so it is built before and destroyed after everything else and also catches
  // what the other members log. The bench must likewise stay above the orchestrator, whose
  // initialiser takes its transport and gate.
  log::ScopedCapture logs{log::Filter::parse("debug").value()};
  hid::testing::Bench bench;
  std::shared_ptr<emulator::Receiver> receiver;
  std::shared_ptr<emulator::HidppDevice> mouse;
  orch::Orchestrator o;
  std::optional<runtime::ActionExecutor> executor;
  std::optional<runtime::button::ButtonLifecycleWorker> buttons;
  std::optional<runtime::scroll::ScrollWorker> scrolling;
  WatcherSlot slot;
};

// The diverted gesture button proves that capture really took hold; without that check, an
// undiverted DPI button could simply mean that nothing had been captured yet.
TEST(DpiButton, WithoutPresetsItStaysWithTheFirmware) {
  Agent agent("schema_version = 7\n");
  agent.apply_inventory();
  agent.spawn_gesture_watcher();
  ASSERT_TRUE(agent.armed());
  // Capture runs (the gesture button is taken), the DPI button is not.
  EXPECT_TRUE(agent.diverted(kGestureCid));
  EXPECT_FALSE(agent.diverted(kDpiCid));
}

// The first press selects 1600, the entry after 800, and the second wraps round to 800. The device
// section applies because its serial key matches the emulated mouse.
TEST(DpiButton, PresetsDivertItAndEachPressWritesTheNext) {
  Agent agent("schema_version = 7\n[devices.'serial:EMUMOUSE0001']\ndpi_presets = [800, 1600]\n");
  agent.apply_inventory();
  agent.spawn_gesture_watcher();
  ASSERT_TRUE(agent.armed());
  ASSERT_TRUE(agent.diverted(kDpiCid));
  agent.click(kDpiCid);
  // The write happens on other threads, so the value is awaited for up to 20 seconds. This has to
  // hold before the second click, or the wrap-round would be tested from an unknown position.
  ASSERT_TRUE(agent.mouse->wait_until([&] { return agent.mouse->dpi() == 1600; }, 20s)) << agent.mouse->dpi() << kit::events_text(agent.logs);
  agent.click(kDpiCid);
  EXPECT_TRUE(agent.mouse->wait_until([&] { return agent.mouse->dpi() == 800; }, 20s)) << agent.mouse->dpi();
}

}  // namespace
}  // namespace quillfen::agent_core::watchers
