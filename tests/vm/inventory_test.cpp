// The inventory build against the real kernel: emulated receivers and a
// wired device served through uhid, probed over real hidraw nodes.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "device/inventory/build.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace inv = device::inventory;
using kit::run_awaitable;

// Builds until `done` holds for the published receivers (bounded): the
// kernel publishes and removes nodes in its own time.
template <class F>
std::vector<inv::ReceiverInfo> build_until(asio::io_context& io, inv::InventoryState& state,
                                           const inv::InventoryParts& parts, F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto r = run_awaitable(io, inv::build_inventory(state, parts), std::chrono::seconds(60));
    // The deadline is looked at only after a build, so at least one always runs. On a timeout the
    // last list is returned although `done` doesn't hold, and a failed build becomes an empty
    // list; the caller's own checks then fail the test.
    if ((r && done(*r)) || std::chrono::steady_clock::now() > deadline) return r ? *r : std::vector<inv::ReceiverInfo>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The pointer leads into the list that was passed in, so it is valid only until that list is
// assigned again. Null means no receiver has this product id.
const inv::ReceiverInfo* with_pid(const std::vector<inv::ReceiverInfo>& list, std::uint16_t pid) {
  for (const auto& r : list) {
    if (r.product_id == pid) return &r;
  }
  return nullptr;
}

TEST(Inventory, ReceiverThatComesAndGoesEntersAndLeavesTheSnapshot) {
  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  bolt->pair(2, em::presets::keyboard());
  std::string error;
  auto bolt_port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(bolt_port) << error;
  auto wired_port = UhidPort::serve(em::HidppDevice::direct(em::presets::wired_mouse()), &error);
  ASSERT_TRUE(wired_port) << error;

  asio::io_context io;
  // One state serves all the builds, so the later ones work with the channels that earlier ones
  // cached.
  inv::InventoryState state;
  state.transport = std::make_shared<hid::transport::NativeTransport>();
  const auto parts = inv::default_parts();
  const auto bolt_pid = bolt->describe().product_id;
  const auto wired_pid = em::presets::wired_mouse().product_id;

  // Waits for both at once, since the kernel may publish the two nodes in either order.
  auto list = build_until(io, state, parts, [&](const auto& l) {
    return with_pid(l, bolt_pid) && with_pid(l, wired_pid);
  });
  const auto* rx = with_pid(list, bolt_pid);
  ASSERT_NE(rx, nullptr);
  EXPECT_TRUE(rx->uid);
  EXPECT_EQ(rx->devices.size(), 2u);
  const auto* direct = with_pid(list, wired_pid);
  ASSERT_NE(direct, nullptr);
  // A wired mouse is listed as a receiver entry of its own, under its own product id, with itself
  // as the single device in the direct slot.
  ASSERT_EQ(direct->devices.size(), 1u);
  EXPECT_EQ(direct->devices[0].slot, inv::kDirectSlot);

  bolt_port->unplug();
  // From here on rx and direct are stale, as the list they point into is replaced. A failed build
  // doesn't count as the receiver having gone, because `done` is asked only about a successful
  // one.
  list = build_until(io, state, parts, [&](const auto& l) { return !with_pid(l, bolt_pid); });
  EXPECT_EQ(with_pid(list, bolt_pid), nullptr);
  // The wired mouse must survive the removal. This also tells a real result from the empty list
  // that build_until returns when its last build failed.
  EXPECT_NE(with_pid(list, wired_pid), nullptr);
  // Leaving the snapshot isn't enough: no cached channel may still carry a route to the unplugged
  // receiver. Other routes may stay.
  for (const auto& e : state.channel_cache.entries()) {
    for (const auto& r : e.routes) EXPECT_FALSE(std::holds_alternative<core::hid::route::DeviceRoute::Bolt>(r.value));
  }
}

}  // namespace
}  // namespace quillfen::testkit
