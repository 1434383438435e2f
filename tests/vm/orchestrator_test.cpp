// The apply pass against the real kernel: a wired mouse and a Litra served
// through uhid, found by the real inventory build over real hidraw nodes,
// get their configured settings.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "agent_core/orchestrator.hpp"
#include "agent_core/watchers/inventory/standalone.hpp"
#include "device/inventory/build.hpp"
#include "hid/device_io.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"
#include "vm/config.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace inv = device::inventory;
namespace orch = agent_core::orchestrator;
using namespace std::chrono_literals;

// Checks that configured settings reach two emulated devices by way of a real inventory. The
// sections of this config are keyed by serial, so they apply only while the emulated mouse and
// light report these same serials. The test creates the orchestrator with the config, rebuilds the
// inventory until both devices are in one snapshot, and hands that snapshot to apply_inventory.
// The writes are then awaited through the log, and the emulators are asked what they ended up
// with.
constexpr std::string_view kOrchestratorConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUWIRED0001']\n"
    "dpi = 800\n"
    "scroll_resolution = 'high'\n"
    "[devices.'serial:EMULITRA0001']\n"
    "light = { enabled = true, brightness_percent = 60, temperature_kelvin = 5000 }\n";

TEST(OrchestratorVm, DirectMouseAndLitraGetTheirSettingsThroughHidraw) {
  // Made before any other object, so that it is already listening when the lines awaited at the
  // end are logged.
  log::ScopedCapture capture;
  auto mouse = em::HidppDevice::direct(em::presets::wired_mouse());
  auto light = em::Litra::glow();
  std::string error;
  auto mouse_port = UhidPort::serve(mouse, &error);
  ASSERT_TRUE(mouse_port) << error;
  auto light_port = UhidPort::serve(light, &error);
  ASSERT_TRUE(light_port) << error;

  auto gate = hid::device_io::make_gate();
  auto transport = std::make_shared<hid::transport::NativeTransport>();
  auto o = orch::Orchestrator::create(orch::Orchestrator::Inputs{read_config(kOrchestratorConfig), transport,
                                                                  gate.first.subscribe(), nullptr,
                                                                  agent_core::observable::Observable::create()});
  o.first_profile_pass();

  asio::io_context io;
  inv::InventoryState inventory;
  inventory.transport = transport;
  // The inventory and the orchestrator share one channel cache and one transport instead of each
  // keeping its own.
  inventory.channel_cache = o.shared().channel_cache;
  const auto parts = inv::default_parts();
  // Kept outside the loop because reconcile_standalone carries its state from one round to the
  // next.
  agent_core::watchers::inventory::StandaloneState standalone;
  inv::InventorySnapshot snapshot;
  // The kernel publishes the nodes in its own time: rebuild until both are in.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto receivers = kit::run_awaitable(io, inv::build_inventory(inventory, parts), 60s);
    auto nodes = kit::run_awaitable(io, transport->enumerate_nodes());
    // A round in which either call failed is skipped whole, so a snapshot is never put together
    // from one half.
    if (receivers && nodes) {
      namespace w = agent_core::watchers::inventory;
      bool published = false;
      snapshot = w::reconcile_standalone(standalone, published, std::move(*receivers),
                                         w::check_raw_ambiguity(w::collect_litra_routes(*nodes)),
                                         inventory.open_failed);
      // Either device may appear first; a snapshot with only one of them would leave the other
      // without its settings.
      if (!snapshot.receivers.empty() && !snapshot.standalone_devices.empty()) break;
    }
    // Tested after each unsuccessful round. A failed assertion leaves the test function, which
    // also ends this otherwise endless loop.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the mouse and the light never both appeared";
    std::this_thread::sleep_for(50ms);
  }
  orch::apply_inventory(o, snapshot.receivers, snapshot.standalone_devices, snapshot.open_failed);

  // The settings may still be on their way when apply_inventory returns. These two lines mark the
  // end of the writes, so the emulators must not be read before both have come.
  ASSERT_TRUE(capture.wait_for("DPI written to device", "quillfen_agent_core::hardware", 1, 30s));
  ASSERT_TRUE(capture.wait_for("light re-apply completed", "quillfen_agent_core::hardware::light", 1, 30s));
  EXPECT_EQ(mouse->dpi(), 800);
  // The config's scroll_resolution 'high' shows up in the device as the high-resolution flag of
  // its wheel mode.
  EXPECT_TRUE(mouse->wheel_mode().high_resolution);
  EXPECT_TRUE(light->state().on);
  EXPECT_EQ(light->state().temperature, 5000);
}

}  // namespace
}  // namespace quillfen::testkit
