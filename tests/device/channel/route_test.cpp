// Route channel open over the native transport: receivers found by their
// unique id under the host lock, direct routes by their own node.
#include <gtest/gtest.h>

#include "device/channel/route.hpp"
#include "device/inventory/probe/support.hpp"
#include "hid/transport/lock.hpp"
#include "log/capture.hpp"

namespace quillfen::device::testing {
namespace {

using channel::route::ChannelPool;
using channel::route::open_route_channel;
using channel::route::RouteTimings;
using Route = core::hid::route::DeviceRoute;

// Builds an emulated receiver with a mouse paired in slot 1. The uid bytes written as hex are the
// id a route names: {0xAB, 0xCD, 0xEF, 0x01} is found as "ABCDEF01".
std::shared_ptr<emu::Receiver> unifying_with_uid(std::array<std::uint8_t, 4> uid, std::string phys) {
  emu::ReceiverSpec spec;
  spec.family = emu::ReceiverFamily::Unifying;
  spec.product_id = 0xC52B;
  spec.uid = uid;
  spec.phys = std::move(phys);
  auto r = std::make_shared<emu::Receiver>(spec);
  r->pair(1, emu::presets::mouse());
  return r;
}

// Opens routes against the nodes served on the bench. Call start() before open(), since the pool
// is null until then and open() dereferences it. The pool uses the bench's lock directory, so a
// test can take a node's lock there itself.
struct RouteBench {
  ProbeBench bench;
  std::unique_ptr<ChannelPool> pool;
  void start(RouteTimings timings = {.call = std::chrono::seconds(5), .host_lock = std::chrono::milliseconds(200)}) {
    pool = std::make_unique<ChannelPool>(bench.transport(), timings, bench.bench().lock_dir());
  }
  // The result has two layers: an error when the attempt failed, and a null channel when it ran
  // but had no node to use. Tests therefore check both got and *got.
  std::expected<ChannelPtr, HostSwitchError> open(Route route, std::string op = "switching host") {
    return bench.run(open_route_channel(*pool, std::move(route), std::move(op)));
  }
};

TEST(RouteOpen, ReceiverByUniqueIdIgnoringCaseAndReused) {
  RouteBench b;
  auto first = b.bench.serve(unifying_with_uid({0x11, 0x11, 0x11, 0x11}, "usb-a/input2"));
  auto second = b.bench.serve(unifying_with_uid({0xAB, 0xCD, 0xEF, 0x01}, "usb-b/input2"));
  // Drops the channels that serve() handed out, so the opens below do not start with the test
  // holding them.
  first.channel.reset();
  second.channel.reset();
  b.start();
  // Both receivers have the same product id, so the unique id alone tells them apart.
  auto got = b.open(Route{Route::Unifying{"abcdef01", 2}});
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  // Slot 1 in upper case names the same receiver as slot 2 in lower case, so the pool must return
  // the channel that got still holds and keep a single entry.
  auto again = b.open(Route{Route::Unifying{"ABCDEF01", 1}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), got->get()) << "the pooled channel while its holder keeps it";
  EXPECT_EQ(b.pool->entries().size(), 1u);

  // The id exists, but on a Unifying receiver, and the kind of route has to fit as well.
  auto none = b.open(Route{Route::Bolt{"ABCDEF01", 1}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no Bolt receiver attached";
}

TEST(RouteOpen, DirectRouteFindsItsOwnNode) {
  RouteBench b;
  // A receiver is attached too, so the direct route has a wrong node to pass by.
  b.bench.serve(emu::Receiver::unifying());
  auto wired = emu::presets::wired_mouse();
  b.bench.serve(emu::HidppDevice::direct(wired));
  b.start();
  auto got = b.open(Route{Route::Direct{0x046D, wired.product_id}});
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->product_id(), wired.product_id);
  // Even with the ids of an attached node, a raw route gets a null channel here and no error.
  auto raw = b.open(Route{Route::RawHid{0x046D, wired.product_id, 0xFF43, 0x0202, "id:x"}});
  ASSERT_TRUE(raw);
  EXPECT_FALSE(*raw);
}

TEST(RouteOpen, ReceiverHeldElsewhereIsPassedOver) {
  log::ScopedCapture capture;
  RouteBench b;
  auto served = b.bench.serve(unifying_with_uid({0x12, 0xAB, 0x34, 0xCD}, "usb-a/input2"));
  served.channel.reset();
  b.start();
  // Locks the node under the key and directory that the pool uses. The result stays in a variable
  // so that the lock lasts through the open.
  auto held = hid::transport::try_lock_file_in(b.bench.bench().lock_dir(), hid::transport::node_lock_key(served.info.id));
  ASSERT_TRUE(std::holds_alternative<hid::transport::NodeLock>(held));
  auto got = b.open(Route{Route::Unifying{"12AB34CD", 1}});
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  const auto events = capture.find("receiver register phase held elsewhere — passing the node over",
                                   "quillfen_device::channel::route");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(log::to_text(*events[0].field("node")), served.info.id);
}

TEST(RouteOpen, StalledCallTimesOutWithTheOperation) {
  RouteBench b;
  auto receiver = unifying_with_uid({0x12, 0xAB, 0x34, 0xCD}, "usb-a/input2");
  auto served = b.bench.serve(receiver);
  served.channel.reset();
  // Traffic for index 0xFF, which HID++ uses for the receiver itself, is dropped, so the open gets
  // no answer and ends on the 300 ms call limit.
  receiver->add_fault({.kind = emu::Fault::Kind::Drop, .match = {.device_index = 0xFF}, .count = -1});
  b.start({.call = std::chrono::milliseconds(300), .host_lock = std::chrono::milliseconds(200)});
  auto got = b.open(Route{Route::Unifying{"12AB34CD", 1}}, "changing host");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "HID++ operation timed out while changing host");
}

}  // namespace
}  // namespace quillfen::device::testing
