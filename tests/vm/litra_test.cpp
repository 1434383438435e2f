// The raw Litra write against the real kernel: an emulated Litra served
// through uhid, found by its hidraw node's sysfs records, written through
// /dev/hidrawN.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "device/channel/raw_route.hpp"
#include "device/inventory/standalone.hpp"
#include "device/route_locks.hpp"
#include "device/write/litra.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace litra = device::write::litra;
namespace raw_route = device::channel::raw_route;
using core::hid::route::DeviceRoute;
using kit::run_awaitable;

// Serves an emulated light through uhid and sends it two commands by the path a real one would
// take. The test enumerates the hidraw nodes until the light's node is there, builds a raw route
// from what that node reports, and passes the route to apply_raw_command for power and then
// brightness. It checks both ends: the exact reports the port received and the state the emulated
// light reached.
TEST(LitraVm, CommandReachesTheLightThroughItsHidrawNode) {
  auto light = em::Litra::glow("VMLITRA0001");
  std::string error;
  auto port = UhidPort::serve(light, &error);
  ASSERT_TRUE(port) << error;

  asio::io_context io;
  hid::transport::NativeTransport transport;
  // Bounded wait for the kernel to publish the node.
  std::optional<hid::HidDeviceInfo> node;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!node && std::chrono::steady_clock::now() < deadline) {
    auto list = run_awaitable(io, transport.enumerate_nodes());
    // A failed enumeration is treated as an empty list, so the loop just tries again until the
    // deadline.
    for (const auto& info : list ? *list : std::vector<hid::HidDeviceInfo>{}) {
      // The usage page and usage have to match along with the product id, since the route below is
      // built from all of them.
      if (info.product_id == 0xC900 && info.usage_page == raw_route::kLitraUsagePage &&
          info.usage_id == raw_route::kLitraUsage)
        node = info;
    }
    if (!node) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(node) << "the light's hidraw node never appeared";
  const DeviceRoute route{DeviceRoute::RawHid{node->vendor_id, node->product_id, node->usage_page, node->usage_id,
                                              device::inventory::standalone::raw_identity(*node)}};
  // The serial given as VMLITRA0001 comes back in lower case behind the prefix "serial:", and the
  // route carries that form.
  EXPECT_EQ(std::get<DeviceRoute::RawHid>(route.value).identity, "serial:vmlitra0001");

  device::route_locks::RouteLocks raw_locks;
  // Each command is run to its end before the next starts, which fixes the order of the two
  // reports checked below.
  auto on = run_awaitable(io, litra::apply_raw_command(transport, raw_locks, raw_route::kLitraModels[0], route,
                                                       {litra::LitraCommand::Power{true}}));
  ASSERT_TRUE(on) << on.error().debug();
  auto bright = run_awaitable(io, litra::apply_raw_command(transport, raw_locks, raw_route::kLitraModels[0], route,
                                                           {litra::LitraCommand::BrightnessPercent{100}}));
  ASSERT_TRUE(bright) << bright.error().debug();

  // A finished write doesn't mean that the emulated side has recorded the report yet, so the test
  // waits for both, for at most 10 seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port->received().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto received = port->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0], (em::Report{0x11, 0xFF, 0x04, 0x1C, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Full brightness travels as 0x00FA, high byte first, which is 250.
  EXPECT_EQ(received[1], (em::Report{0x11, 0xFF, 0x04, 0x4C, 0x00, 0xFA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The 250 comes from the second report. Neither command sets a temperature, so 4000 is the value
  // the light started with.
  EXPECT_EQ(light->state(), (em::LightState{true, 250, 4000}));
}

}  // namespace
}  // namespace quillfen::testkit
