/*
 * Checks how a lighting setting becomes the colour to write, and how a lighting worker reports its
 * result. The worker runs on its own, and its reply channel yields a device result that the caller
 * collects with a blocking receive.
 */
#include "agent_core/hardware/lighting.hpp"

#include <gtest/gtest.h>

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;
using device::write::lighting::Colour;

TEST(LightingColour, ScalesByBrightnessAndBlacksOutWhenOff) {
  struct Case {
    const char* name;
    core::config::Lighting setting;
    Colour expected;
  };
  // Each channel is scaled as value times percent over 100, rounded down: 0xFF at 50 gives 127, or
  // 0x7F. At 150, 0x10 becomes 0x18, while 0xFF would become 382, does not fit in a byte and is
  // left at 0xFF.
  const Case cases[] = {
      {"half", {true, {0xFF, 0x80, 0x00}, 50}, {0x7F, 0x40, 0x00}},
      {"full", {true, {0x12, 0x34, 0x56}, 100}, {0x12, 0x34, 0x56}},
      {"zero brightness", {true, {0xFF, 0xFF, 0xFF}, 0}, {0, 0, 0}},
      {"off", {false, {0xFF, 0x80, 0x00}, 100}, {0, 0, 0}},
      // Past 100 a channel that would overflow stays as configured.
      {"above 100", {true, {0xFF, 0x10, 0x00}, 150}, {0xFF, 0x18, 0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(lighting_colour(c.setting), c.expected) << c.name;
}

TEST(LightingWorker, StartsATransactionAndHandsBackItsReply) {
  auto [writer, gate] = hid::device_io::make_gate();
  context::HardwareContext ctx{{}, {}, {}, gate, {}};
  const DeviceRoute route{DeviceRoute::Bolt{"EMUBOLT", 3}};
  auto started = start_lighting_worker(WriteJob::create(route, ctx), core::config::Lighting{});
  ASSERT_TRUE(started.has_value()) << started.error().debug();
  EXPECT_FALSE(started->abandoned->load());
  // Nothing serves the route: the transaction ends without a device.
  auto reply = started->reply.blocking_recv();
  // The outer layer tells whether a reply arrived at all, the inner one whether the transaction
  // succeeded.
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->has_value());
  EXPECT_EQ(reply->error(), device::DeviceError(device::DeviceError::DeviceNotFound{}));
  // Both requests for the route wait on one lock.
  EXPECT_EQ(ctx.registries.lighting.lock_for(route), ctx.registries.lighting.lock_for(route));
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
