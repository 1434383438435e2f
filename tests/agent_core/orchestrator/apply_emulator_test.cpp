// The apply pass and the reload against emulated hardware: a Bolt receiver
// with a mouse and a keyboard and a Litra Glow, reached through the real
// inventory build, the native transport and the fake sysfs tree. Each test
// waits for the writers' own outcome events, then reads the devices back
// (waiting for the light, whose writes go unanswered).
#include <gtest/gtest.h>

#include "agent_core/watchers/inventory/standalone.hpp"
#include "device/inventory/build.hpp"
#include "device/inventory/parts.hpp"
#include "kit/emulator/litra.hpp"
#include "kit/log_text.hpp"
#include "kit/emulator/presets.hpp"
#include "kit/emulator/receiver.hpp"
#include "orchestrator_fixture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::hid::route::DeviceRoute;

using namespace std::chrono_literals;
namespace emulator = kit::emulator;
namespace inv = watchers::inventory;

constexpr std::string_view kHardware = "quillfen_agent_core::hardware";
constexpr std::string_view kLight = "quillfen_agent_core::hardware::light";

// How a write of one setting ends when it reaches its turn: written, or
// stepped aside for a newer one.
struct Ends {
  std::string_view written;
  std::string_view superseded;
};
constexpr Ends kWheelEnds{"native wheel mode written", "wheel mode write superseded by a newer one"};
constexpr Ends kDpiEnds{"DPI written to device", "DPI write superseded by a newer one"};
constexpr Ends kSmartShiftEnds{"SmartShift config written", "SmartShift write superseded by a newer one"};

// Serial keys written as the devices report them: the lookup folds case.
constexpr std::string_view kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001']\n"
    "dpi = 800\n"
    "scroll_resolution = 'high'\n"
    "smartshift = { mode = 'ratchet', auto_disengage = 30, tunable_torque = 0 }\n"
    "[devices.'serial:EMUKEYS00001']\n"
    "fn_lock = true\n"
    "[devices.'serial:EMULITRA0001']\n"
    "light = { enabled = true, brightness_percent = 60, temperature_kelvin = 5000 }\n";

class ApplyOnEmulator : public ::testing::Test {
 protected:
  explicit ApplyOnEmulator(std::string_view config = kConfig, kit::sysfs::NodeOptions receiver_node = {},
                           emulator::DeviceSpec mouse_spec = emulator::presets::mouse())
      : f(config) {
    receiver = emulator::Receiver::bolt();
    mouse = receiver->pair(1, std::move(mouse_spec));
    emulator::DeviceSpec keys = emulator::presets::keyboard();
    keys.fn_inversion = 1;  // Fn-lock off: the keyboard stores Fn-lock on as inversion 0
    keyboard = receiver->pair(2, std::move(keys));
    light = emulator::Litra::glow();
    f.bench.serve(receiver, std::move(receiver_node));
    f.bench.serve(light);
    inventory.transport = f.orch.shared().light.transport;
    inventory.channel_cache = f.orch.shared().channel_cache;
    // The emulated receiver announces its devices at once.
    inventory.timings.arrival_window = 300ms;
    auto [tx, rx] = rt::mpsc<device::inventory::HidEventSource>(64);
    inventory.lifecycle_events = std::move(tx);
    events.emplace(std::move(rx));
  }

  // One reconciliation as the inventory watcher runs it, into the apply pass.
  void reconcile() {
    auto receivers = kit::run_awaitable(io, device::inventory::build_inventory(inventory, parts), 60s);
    ASSERT_TRUE(receivers) << receivers.error().to_string();
    auto nodes = kit::run_awaitable(io, inventory.transport->enumerate_nodes());
    ASSERT_TRUE(nodes);
    const inv::RawResult raw = inv::check_raw_ambiguity(inv::collect_litra_routes(*nodes));
    bool published = false;
    last = inv::reconcile_standalone(standalone, published, std::move(*receivers), raw, inventory.open_failed);
    apply_inventory(f.orch, last.receivers, last.standalone_devices, last.open_failed);
  }

  bool written(std::string_view message, std::size_t n, std::string_view target = kHardware) {
    return f.capture.wait_for(message, target, n, 30s);
  }

  // Until `n` writes of one setting have ended either way. Passes that
  // follow each other closely may supersede each other's writes.
  bool ended(Ends ends, std::size_t n, std::string_view failed = {}) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      const std::size_t written_now = f.capture.count(ends.written, kHardware);
      std::size_t seen = written_now + f.capture.count(ends.superseded, kHardware);
      if (!failed.empty()) seen += f.capture.count(failed, kHardware);
      if (seen >= n) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      f.capture.wait_for(ends.written, kHardware, written_now + 1, 20ms);
    }
  }

  testing::OrchestratorFixture f;
  asio::io_context io;
  std::shared_ptr<emulator::Receiver> receiver;
  std::shared_ptr<emulator::HidppDevice> mouse;
  std::shared_ptr<emulator::HidppDevice> keyboard;
  std::shared_ptr<emulator::Litra> light;
  device::inventory::InventoryState inventory;
  device::inventory::InventoryParts parts = device::inventory::default_parts();
  std::optional<rt::MpscReceiver<device::inventory::HidEventSource>> events;
  inv::StandaloneState standalone;
  device::inventory::InventorySnapshot last;
};

TEST_F(ApplyOnEmulator, ConnectWritesSettingsAndConfirmationsRepeatThem) {
  ASSERT_EQ(keyboard->fn_inversion(keyboard->current_host()), 1);
  reconcile();
  ASSERT_EQ(f.orch.devices().size(), 3u);
  EXPECT_EQ(f.orch.devices()[0].key, "serial:EMUMOUSE0001");
  EXPECT_EQ(f.orch.devices()[2].key, "serial:EMULITRA0001");

  ASSERT_TRUE(written("DPI written to device", 1));
  ASSERT_TRUE(written("SmartShift config written", 1));
  EXPECT_EQ(mouse->dpi(), 800);
  EXPECT_TRUE(mouse->wheel_mode().high_resolution);
  EXPECT_EQ(mouse->smartshift().auto_disengage, 30);
  ASSERT_TRUE(written("light re-apply completed", 1, kLight));
  // The light's writes are not answered: the light reads them in its own time.
  ASSERT_TRUE(light->wait_until([&] { return light->commands().size() >= 3; }));
  const auto commands = light->commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[0][0], 0x1C);  // power
  EXPECT_EQ(commands[1][0], 0x4C);  // brightness
  EXPECT_EQ(commands[2][0], 0x9C);  // temperature
  EXPECT_TRUE(light->state().on);
  EXPECT_EQ(light->state().temperature, 5000);
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 1u);
  ASSERT_TRUE(written("Fn-lock written", 1));
  EXPECT_EQ(keyboard->fn_inversion(keyboard->current_host()), 0);

  // The four confirming reconciliations write everything again.
  for (std::size_t pass = 2; pass <= 5; ++pass) {
    mouse->set_dpi(1200);
    reconcile();
    ASSERT_TRUE(written("DPI written to device", pass)) << pass;
    ASSERT_TRUE(written("light re-apply completed", pass, kLight)) << pass;
    EXPECT_EQ(mouse->dpi(), 800) << pass;
  }
  EXPECT_FALSE(f.orch.inventory_apply().awaits_confirmations());
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 1u);
}

TEST_F(ApplyOnEmulator, WakingMouseGetsItsDpiBack) {
  for (int pass = 0; pass < 5; ++pass) reconcile();
  ASSERT_TRUE(ended(kDpiEnds, 5));
  ASSERT_FALSE(f.orch.inventory_apply().awaits_confirmations());

  receiver->set_online(1, false);
  reconcile();
  ASSERT_FALSE(f.orch.devices()[0].online);
  mouse->set_dpi(1600);
  receiver->set_online(1, true);
  reconcile();
  ASSERT_TRUE(ended(kDpiEnds, 6));
  EXPECT_EQ(mouse->dpi(), 800);
  EXPECT_EQ(f.orch.shared().capture_generation->load(), 2u);
}

TEST_F(ApplyOnEmulator, ReplayWhileSuspendedReachesNoDevice) {
  for (int pass = 0; pass < 5; ++pass) reconcile();
  // SmartShift is each re-apply's last step.
  ASSERT_TRUE(ended(kSmartShiftEnds, 5));
  ASSERT_TRUE(written("light re-apply completed", 5, kLight));
  // Power, brightness and temperature of each of the five passes, read by
  // the light in its own time.
  ASSERT_TRUE(light->wait_until([&] { return light->commands().size() >= 15; }));
  mouse->clear_requests();
  const std::size_t light_commands = light->commands().size();

  f.bench.suspend(true);
  f.orch.request_replay();
  apply_inventory(f.orch, last.receivers, last.standalone_devices, last.open_failed);
  EXPECT_GE(f.capture.count("volatile reapply skipped", kHardware), 1u);
  const auto skipped = f.capture.find("volatile reapply skipped", kHardware);
  EXPECT_EQ(log::to_text(*skipped.back().field("reason")), "host device I/O suspended");
  ASSERT_TRUE(written("host device I/O suspended — light re-apply skipped", 1, kLight));
  EXPECT_TRUE(mouse->requests().empty());
  EXPECT_EQ(light->commands().size(), light_commands);
  EXPECT_EQ(f.orch.inventory_apply().confirmations().size(), 3u);  // the replay counts every device anew
}

std::string without_fn_lock() {
  std::string text(kConfig);
  text.erase(text.find("fn_lock = true\n"), std::string_view("fn_lock = true\n").size());
  return text;
}

class ReloadOnEmulator : public ApplyOnEmulator {
 protected:
  ReloadOnEmulator() : ApplyOnEmulator(without_fn_lock()) {}
};

TEST_F(ReloadOnEmulator, RewritesWheelAndLightAndOnlyAChangedFnLock) {
  for (int pass = 0; pass < 5; ++pass) reconcile();
  ASSERT_TRUE(written("light re-apply completed", 5, kLight));
  ASSERT_TRUE(ended(kSmartShiftEnds, 5));
  EXPECT_EQ(f.capture.count("Fn-lock written", kHardware), 0u);
  const std::size_t wheel_writes = f.capture.count("native wheel mode written", kHardware);

  // Fn-lock from unset to true is written.
  apply_config(f.orch, testing::read_config(kConfig));
  ASSERT_TRUE(written("Fn-lock written", 1));
  EXPECT_EQ(keyboard->fn_inversion(keyboard->current_host()), 0);
  ASSERT_TRUE(written("native wheel mode written", wheel_writes + 1));
  ASSERT_TRUE(written("light re-apply completed", 6, kLight));

  // Unchanged: the wheel and the light again, Fn-lock not (no write drew
  // a generation for the keyboard since the first).
  apply_config(f.orch, testing::read_config(kConfig));
  ASSERT_TRUE(written("native wheel mode written", wheel_writes + 2));
  ASSERT_TRUE(written("light re-apply completed", 7, kLight));
  EXPECT_TRUE(mouse->wheel_mode().high_resolution);
  const DeviceRoute keyboard_route = *f.orch.devices()[1].route;
  EXPECT_EQ(f.orch.shared().write_generations.begin(keyboard_route).number, 2u);

  // The resolution changes to low: the reload writes it.
  std::string low(kConfig);
  low.replace(low.find("'high'"), 6, "'low'");
  apply_config(f.orch, testing::read_config(low));
  ASSERT_TRUE(written("native wheel mode written", wheel_writes + 3));
  EXPECT_FALSE(mouse->wheel_mode().high_resolution);
}

std::string with_inversion() {
  std::string text(kConfig);
  const std::string_view after = "scroll_resolution = 'high'\n";
  text.insert(text.find(after) + after.size(), "invert_scroll = true\n");
  return text;
}

class OrderOnEmulator : public ApplyOnEmulator {
 protected:
  OrderOnEmulator() : ApplyOnEmulator(with_inversion()) {}
};

// The connect re-apply still waits for its wheel-mode read when a reload
// turns inversion off: the mouse ends with inversion off.
TEST_F(OrderOnEmulator, AReloadWinsOverAnEarlierReapply) {
  const auto wheel = mouse->feature_index(emulator::feature::kHiResWheel);
  ASSERT_TRUE(wheel);
  const auto mode_reads = [&] {
    const auto sent = mouse->requests();
    return std::count_if(sent.begin(), sent.end(), [&](const auto& r) {
      return r.size() >= 4 && r[2] == *wheel && (r[3] >> 4) == 1;
    });
  };
  ASSERT_EQ(mode_reads(), 0);
  emulator::Fault slow;
  slow.kind = emulator::Fault::Kind::Delay;
  slow.match = mouse->match(emulator::feature::kHiResWheel, 1);  // getWheelMode
  slow.delay = emulator::Millis{1500};
  mouse->add_fault(slow);

  reconcile();
  ASSERT_TRUE(mouse->wait_until([&] { return mode_reads() >= 1; }));
  apply_config(f.orch, testing::read_config(kConfig));

  // Without an order the two interleave: the re-apply's read-back may find
  // the reload's value and fail.
  ASSERT_TRUE(ended(kWheelEnds, 2, "wheel mode write failed")) << kit::events_text(f.capture);
  EXPECT_FALSE(mouse->wheel_mode().inverted) << kit::events_text(f.capture);
  EXPECT_TRUE(mouse->wheel_mode().high_resolution);
}

// Where the kernel's HID++ driver drives the mouse, it set the wheel to high
// resolution at connect and scales the wheel's events by it: a configured
// low resolution is left alone, said once, and the inversion is still
// written.
constexpr std::string_view kLowInverted =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001']\n"
    "scroll_resolution = 'low'\n"
    "invert_scroll = true\n";
constexpr std::string_view kKernelWheel =
    "the kernel's HID++ driver manages this wheel's resolution — scroll_resolution is not applied";

struct DriverCase {
  const char* name;
  std::optional<std::string> driver;
  emulator::WheelMode wheel;  // after the passes
  std::size_t told;
};

kit::sysfs::NodeOptions bound_to(const std::optional<std::string>& driver) {
  kit::sysfs::NodeOptions o;
  o.driver = driver;
  return o;
}

emulator::DeviceSpec as_the_kernel_left_it() {
  auto s = emulator::presets::mouse();
  s.wheel_mode = 0x02;
  return s;
}

class BesideAKernelDriver : public ApplyOnEmulator, public ::testing::WithParamInterface<DriverCase> {
 protected:
  BesideAKernelDriver() : ApplyOnEmulator(kLowInverted, bound_to(GetParam().driver), as_the_kernel_left_it()) {}
};

TEST_P(BesideAKernelDriver, ResolutionIsLeftToIt) {
  const DriverCase& c = GetParam();
  // The first pass and a confirmation pass both write the wheel.
  reconcile();
  ASSERT_TRUE(ended(kWheelEnds, 1));
  reconcile();
  ASSERT_TRUE(ended(kWheelEnds, 2));
  EXPECT_TRUE(mouse->wait_until([&] { return mouse->wheel_mode() == c.wheel; })) << kit::events_text(f.capture);
  const auto told = f.capture.find(kKernelWheel, kTarget);
  ASSERT_EQ(told.size(), c.told) << kit::events_text(f.capture);
  for (const auto& e : told) {
    EXPECT_EQ(e.level, log::Level::Info);
    EXPECT_EQ(log::to_text(*e.field("device")), "serial:EMUMOUSE0001");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, BesideAKernelDriver,
    ::testing::Values(DriverCase{"receiver_bound_to_logitech_djreceiver", "logitech-djreceiver", {false, true, true}, 1},
                      DriverCase{"receiver_bound_to_hid_generic", "hid-generic", {false, false, true}, 0},
                      DriverCase{"no_driver", std::nullopt, {false, false, true}, 0}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillfen::agent_core::orchestrator
