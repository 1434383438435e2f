// A suspend and resume as the agent meets it: logind's PrepareForSleep moves
// the device I/O gate through the real listener, the inventory watcher runs
// its resume pass, and the run loop's inventory handling feeds the apply
// pass, whose writes reach an emulated mouse on a Bolt receiver.
#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>

#include <asio/io_context.hpp>

#include "agent/lifecycle/run_loop.hpp"
#include "agent/resume_linux.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "core/config/config.hpp"
#include "core/toml/toml.hpp"
#include "device/inventory/parts.hpp"
#include "hid/bench.hpp"
#include "kit/dbus/logind.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/emulator/presets.hpp"
#include "kit/emulator/receiver.hpp"
#include "kit/owned_threads.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::lifecycle {
namespace {

using namespace std::chrono_literals;
namespace emulator = kit::emulator;
namespace inventory = agent_core::watchers::inventory;
using agent_core::orchestrator::Orchestrator;
using agent_core::orchestrator::SharedOrchestrator;

constexpr std::string_view kHardware = "quillfen_agent_core::hardware";
constexpr std::string_view kConfig = "schema_version = 7\n[devices.'serial:EMUMOUSE0001']\ndpi = 800\n";

core::config::Config read_config(std::string_view text) {
  auto doc = core::toml::Document::parse(text);
  EXPECT_TRUE(doc.has_value());
  auto config = core::config::Config::deserialize(doc->root());
  EXPECT_TRUE(config.has_value());
  return config ? std::move(*config) : core::config::Config{};
}

// True once a change of the gate leaves I/O suspended.
asio::awaitable<bool> closed(hid::device_io::DeviceIoGate& gate) {
  while (auto allowed = co_await gate.poll_changed()) {
    if (!*allowed) co_return true;
  }
  co_return false;
}

// Every message of the watcher, handled as the run loop handles it.
asio::awaitable<void> pump(SharedOrchestrator orchestrator, rt::MpscReceiver<inventory::InventoryUpdate> updates,
                           rt::MpscSender<inventory::Request> confirmations) {
  while (auto update = co_await updates.recv()) {
    co_await agent_core::orchestrator::run_inventory_pass(orchestrator, std::move(*update), &confirmations);
  }
}

class ResumeReplay : public ::testing::Test {
 protected:
  ResumeReplay() {
    receiver = emulator::Receiver::bolt();
    mouse = receiver->pair(1, emulator::presets::mouse());
    bench.serve(receiver);
  }
  ~ResumeReplay() override {
    listener.request_stop();
    if (listener.joinable()) listener.join();
    runtime->shutdown();
  }

  void start() {
    listener = std::jthread([writer = bench.gate_writer()](std::stop_token stop) {
      resume_linux::run_listener(writer, {.first_retry = 50ms, .retry_cap = 400ms, .pause_after_end = 50ms}, stop);
    });
    inventory::WatcherHandles handles;
    handles.transport = transport;
    handles.io_gate = bench.gate();
    handles.channel_cache = orchestrator_state.channel_cache;
    handles.parts = device::inventory::default_parts();
    handles.timings.schedule.recovery_interval = 1h;
    handles.timings.schedule.confirmation_delay = 5ms;
    handles.timings.build.arrival_window = 300ms;
    auto ends = inventory::spawn_inventory_watcher(std::move(handles), threads.runtime_spawner());
    runtime->spawn(pump(orchestrator, std::move(ends.updates), std::move(ends.confirmations)));
  }

  // Until `n` DPI writes have ended, written or stepped aside for a newer
  // pass's.
  bool dpi_writes(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const std::size_t written = capture.count("DPI written to device", kHardware);
      if (written + capture.count("DPI write superseded by a newer one", kHardware) >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      capture.wait_for("DPI written to device", kHardware, written + 1, 20ms);
    }
  }

  log::ScopedCapture capture{log::Filter::parse("debug").value()};
  kit::dbus::PrivateBus bus;
  kit::dbus::ScriptedLogind logind{bus.address()};
  hid::testing::Bench bench;
  std::shared_ptr<hid::transport::NativeTransport> transport = bench.transport();
  std::shared_ptr<emulator::Receiver> receiver;
  std::shared_ptr<emulator::HidppDevice> mouse;
  Orchestrator built = Orchestrator::create(Orchestrator::Inputs{
      read_config(kConfig), transport, bench.gate(), nullptr, agent_core::observable::Observable::create()});
  agent_core::orchestrator::SharedHandles orchestrator_state = built.shared();
  SharedOrchestrator orchestrator{std::move(built)};
  // Before the runtime, so the watcher is waited for once the runtime and
  // the pump (the watcher's receiver) are gone.
  kit::OwnedThreads threads;
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  std::jthread listener;
};

TEST_F(ResumeReplay, AMouseOnlineAcrossTheSleepGetsItsDpiBack) {
  start();
  ASSERT_TRUE(capture.wait_for("logind suspend/resume notifications registered", resume_linux::kTarget, 1, 30s));
  // The first pass and its four confirmations each write the DPI.
  ASSERT_TRUE(dpi_writes(5));
  ASSERT_TRUE(mouse->wait_until([&] { return mouse->dpi() == 800; }, 30s));
  auto gate = bench.gate();

  logind.prepare_for_sleep(true);
  asio::io_context io;
  ASSERT_TRUE(kit::run_awaitable(io, closed(gate), 30s));
  mouse->set_dpi(1200);  // the firmware's default, back while the host slept
  logind.prepare_for_sleep(false);

  ASSERT_TRUE(capture.wait_for("system resume — replaying settings on a settled inventory",
                               inventory::kTarget, 1, 30s));
  ASSERT_TRUE(dpi_writes(6));
  EXPECT_TRUE(mouse->wait_until([&] { return mouse->dpi() == 800; }, 30s)) << mouse->dpi();
  // The replay is consumed by that one pass, which counts as a first sight.
  auto guard = runtime->block_on([](SharedOrchestrator o) -> asio::awaitable<std::optional<SharedOrchestrator::Guard>> {
    co_return co_await o.lock();
  }(orchestrator));
  ASSERT_TRUE(guard);
  EXPECT_FALSE((*guard)->inventory_apply().replay_requested());
}

}  // namespace
}  // namespace quillfen::agent::lifecycle
