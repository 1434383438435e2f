// The whole inventory pass with the inventory's own probes over the real
// native transport, the fake sysfs tree and emulated hardware.
#include <gtest/gtest.h>

#include "device/inventory/build.hpp"
#include "hid/bench.hpp"
#include "kit/child.hpp"
#include "log/capture.hpp"

namespace quillfen::device::inventory {
namespace {

using namespace std::chrono_literals;
using hid::testing::Bench;
namespace emulator = kit::emulator;

// Serves two receivers and one wired mouse, four devices in all, and holds the state that one pass
// hands to the next.
class Inventory : public ::testing::Test {
 protected:
  Inventory() {
    auto bolt = emulator::Receiver::bolt();
    bolt->pair(1, emulator::presets::mouse());
    bolt->pair(2, emulator::presets::keyboard());
    auto unifying = emulator::Receiver::unifying();
    unifying->pair(1, emulator::presets::keyboard());
    bench.serve(bolt);
    bench.serve(unifying);
    bench.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    state.transport = bench.transport();
    // The receiving end is kept in the fixture although no test reads from it, so the state's
    // sender has a living reader during the whole test.
    auto [tx, rx] = rt::mpsc<HidEventSource>(1);
    state.lifecycle_events = std::move(tx);
    events.emplace(std::move(rx));
  }

  // A failed pass is recorded as a test failure and gives an empty list, so callers need no error
  // handling of their own.
  std::vector<ReceiverInfo> run() {
    auto r = kit::run_awaitable(ctx, build_inventory(state, parts), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<ReceiverInfo>{};
  }
  // Points into the list passed in, so that list must stay alive and unchanged; null when no
  // receiver has the product id.
  static const ReceiverInfo* with_pid(const std::vector<ReceiverInfo>& list, std::uint16_t pid) {
    for (const auto& r : list) {
      if (r.product_id == pid) return &r;
    }
    return nullptr;
  }

  Bench bench;
  asio::io_context ctx;
  InventoryState state;
  InventoryParts parts = default_parts();
  std::optional<rt::MpscReceiver<HidEventSource>> events;
};

TEST_F(Inventory, FindsReceiversTheirDevicesAndTheDirectDevice) {
  log::ScopedCapture capture;
  auto list = run();
  const auto* bolt = with_pid(list, 0xC548);
  ASSERT_NE(bolt, nullptr) << list.size();
  EXPECT_TRUE(bolt->uid);
  EXPECT_EQ(bolt->devices.size(), 2u);
  const auto* unifying = with_pid(list, 0xC52B);
  ASSERT_NE(unifying, nullptr);
  EXPECT_GE(unifying->devices.size(), 1u);
  bool direct = false;
  // A device without a receiver is listed as an entry of its own, with a single device in
  // kDirectSlot.
  for (const auto& r : list) {
    if (r.devices.size() == 1 && r.devices[0].slot == kDirectSlot) direct = true;
  }
  EXPECT_TRUE(direct);
  std::size_t routes = 0;
  for (const auto& e : state.channel_cache.entries()) routes += e.routes.size();
  // One route for each device: two on the Bolt receiver, one on the Unifying receiver and the
  // wired mouse.
  EXPECT_GE(routes, 4u);
  // The Bolt units' identities went into the probe cache.
  EXPECT_FALSE(state.probe_cache.empty());
}

TEST_F(Inventory, SecondPassReusesChannelsAndKeepsTheSameResult) {
  auto first = run();
  // Taken between the passes: if the second one changed the channel cache, the version would no
  // longer match.
  const auto version = state.channel_cache.change_version();
  auto second = run();
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(state.channel_cache.change_version(), version);
}

}  // namespace
}  // namespace quillfen::device::inventory
