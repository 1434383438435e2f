// Route channel open and the Bolt receiver probe against the real kernel:
// emulated devices served through uhid, reached over real hidraw nodes.
#include <gtest/gtest.h>

#include "device/channel/route.hpp"
#include "device/inventory/probe/bolt.hpp"
#include "hid/transport/native.hpp"
#include "hidpp/channel.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "vm/nodes.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace inv = device::inventory;
using kit::run_awaitable;

// Both devices are served at once, so each lookup has to pick its own node by product id. The
// wired mouse is reached through a route and the channel pool, the receiver through a channel
// opened straight on its node.
TEST(RouteOverHidraw, DirectRouteAndBoltProbe) {
  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  bolt->pair(2, em::presets::keyboard());
  std::string error;
  auto bolt_port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(bolt_port) << error;
  const auto wired = em::presets::wired_mouse();
  auto wired_port = UhidPort::serve(em::HidppDevice::direct(wired), &error);
  ASSERT_TRUE(wired_port) << error;

  asio::io_context io;
  auto transport = std::make_shared<hid::transport::NativeTransport>();
  ASSERT_TRUE(wait_for_node(io, *transport, wired.product_id));
  // This record serves twice: it names the node to open and becomes the probe's info.
  const auto bolt_node = wait_for_node(io, *transport, bolt->describe().product_id);
  ASSERT_TRUE(bolt_node);

  device::channel::route::ChannelPool pool(transport);
  using Route = core::hid::route::DeviceRoute;
  auto direct = run_awaitable(io, device::channel::route::open_route_channel(
                                      pool, Route{Route::Direct{0x046D, wired.product_id}}, "switching host"));
  ASSERT_TRUE(direct) << direct.error().to_string();
  // The outer result tells whether opening failed, the inner one whether there is a channel; both
  // must hold before the double dereference below.
  ASSERT_TRUE(*direct);
  EXPECT_EQ((*direct)->product_id(), wired.product_id);

  auto opened = run_awaitable(io, transport->open_hidpp_channel(*bolt_node));
  ASSERT_TRUE(opened && *opened);
  inv::probe::ReceiverProbeInput input;
  input.info = *bolt_node;
  input.channel = *opened;
  // Made before input is moved into the probe, on the same channel that the probe gets.
  input.hub = hidpp::channel::observation::observe_receiver_notifications(*opened);
  input.now = std::chrono::system_clock::now();
  auto result = run_awaitable(io, inv::probe::bolt::probe_receiver(std::move(input)), std::chrono::seconds(60));
  ASSERT_TRUE(result.receiver);
  EXPECT_TRUE(result.receiver->uid);
  // Mouse and keyboard were paired in slots 1 and 2, hence two. This has to be an ASSERT, since
  // the lines below index the first entry.
  ASSERT_EQ(result.receiver->devices.size(), 2u);
  EXPECT_TRUE(result.receiver->devices[0].capabilities);
  EXPECT_TRUE(result.receiver->devices[0].wpid);
  EXPECT_EQ(result.kind, inv::NodeProbeKind::Complete);
}

}  // namespace
}  // namespace quillfen::testkit
