// Keyboard lighting requests started through the hardware context, against
// an emulated keyboard behind the real channel of the native transport.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_core/hardware/lighting.hpp"
#include "hid/bench.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;

namespace emulator = kit::emulator;
using kit::run_awaitable;

// Looks for the three colour bytes next to each other anywhere in the request, so the test does
// not depend on where the effect report places them.
bool carries(const emulator::Report& request, const core::color::RgbColor& c) {
  const std::uint8_t bytes[] = {c.red, c.green, c.blue};
  return std::search(request.begin(), request.end(), std::begin(bytes), std::end(bytes)) != request.end();
}

// Both requests are queued on the route before either runs; each then sends
// its whole transaction before the other sends anything.
TEST(LightingWorker, TwoRequestsForOneKeyboardNeverInterleave) {
  hid::testing::Bench bench;
  emulator::DeviceSpec spec;
  spec.name = "Emulated Keyboard";
  spec.kind = emulator::DeviceKind::Keyboard;
  // The colour effects feature is the only one added to this keyboard, so both requests take the
  // same path through the lighting code and send equally many reports.
  spec.features.push_back(emulator::Feature{emulator::feature::kColorLedEffects, 0, 0});
  auto keyboard = emulator::HidppDevice::direct(spec);
  const auto& node = bench.serve(keyboard);
  auto transport = bench.transport();
  asio::io_context io;
  auto list = run_awaitable(io, transport->enumerate_hidpp_nodes());
  ASSERT_TRUE(list);
  auto info = hid::testing::find_info(*list, node, 0xFF00, 0x0002);
  ASSERT_TRUE(info);
  auto channel = run_awaitable(io, transport->open_hidpp_channel(*info));
  ASSERT_TRUE(channel && *channel);
  const DeviceRoute route{DeviceRoute::Direct{info->vendor_id, info->product_id}};
  context::HardwareContext ctx{{}, {}, {}, bench.gate(), {}};
  // The worker finds the keyboard through the channel cache, so the opened channel is registered
  // under the very route the jobs use. Without it the transactions would end with no device.
  ctx.channel_cache.upsert("kbd", {route}, *channel);

  const core::color::RgbColor first{0xA1, 0xA2, 0xA3};
  const core::color::RgbColor second{0xB1, 0xB2, 0xB3};
  // Holding the route's lock keeps both workers waiting, so neither can finish before the other
  // has been started.
  auto held = ctx.registries.lighting.lock_for(route)->try_lock();
  ASSERT_TRUE(held);
  auto a = start_lighting_worker(WriteJob::create(route, ctx), core::config::Lighting{true, first, 100});
  auto b = start_lighting_worker(WriteJob::create(route, ctx), core::config::Lighting{true, second, 100});
  ASSERT_TRUE(a && b);
  held.reset();
  // Both replies are collected before the requests are read, so the recorded list is complete and
  // no longer changing.
  for (auto* worker : {&*a, &*b}) {
    auto reply = worker->reply.blocking_recv();
    ASSERT_TRUE(reply);
    EXPECT_TRUE(*reply) << reply->error().debug();
  }

  // The same keyboard, the same path: equal halves, one colour in each.
  const auto requests = keyboard->requests();
  ASSERT_FALSE(requests.empty());
  ASSERT_EQ(requests.size() % 2, 0u);
  const auto half = static_cast<std::ptrdiff_t>(requests.size() / 2);
  // Which worker gets the lock first is not fixed, so the order is worked out from the colour
  // found in the first half. The checks then require that the later colour is absent from the
  // first half, and that the second half holds it and not the earlier one.
  const bool first_ran_first = std::any_of(requests.begin(), requests.begin() + half,
                                           [&](const auto& r) { return carries(r, first); });
  const auto& early = first_ran_first ? first : second;
  const auto& late = first_ran_first ? second : first;
  EXPECT_TRUE(std::none_of(requests.begin(), requests.begin() + half, [&](const auto& r) { return carries(r, late); }));
  EXPECT_TRUE(std::none_of(requests.begin() + half, requests.end(), [&](const auto& r) { return carries(r, early); }));
  EXPECT_TRUE(std::any_of(requests.begin() + half, requests.end(), [&](const auto& r) { return carries(r, late); }));
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
