#include "agent_core/hardware/write_job.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_core/hardware/write_generations.hpp"

#include <optional>
#include "hid/device_io.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;
using device::inventory::channel_cache::ChannelCache;
using device::inventory::channel_cache::ChannelPtr;
using device::inventory::channel_cache::RoutedChannel;
using device::inventory::channel_cache::same_channel;

DeviceRoute bolt_at(std::uint8_t slot, std::string uid = "ABCD") { return DeviceRoute{DeviceRoute::Bolt{uid, slot}}; }
// Another receiver: a Unifying and a Bolt receiver never share a uid.
DeviceRoute unifying(std::uint8_t slot) { return DeviceRoute{DeviceRoute::Unifying{"1234", slot}}; }
DeviceRoute direct_at(std::uint16_t pid = 0xB034) { return DeviceRoute{DeviceRoute::Direct{0x046D, pid}}; }
DeviceRoute raw(std::string identity) { return DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, identity}}; }

// Resolution only compares channels by identity, so opaque objects stand in.
struct Channels {
  std::vector<std::unique_ptr<int>> store;
  ChannelPtr make() {
    store.push_back(std::make_unique<int>(0));
    return ChannelPtr(std::shared_ptr<void>(), reinterpret_cast<hidpp::channel::HidppChannel*>(store.back().get()));
  }
};

struct JobFixture {
  Channels ch;
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  context::HardwareContext ctx{{}, {}, {}, gate.second, {}};
};

// Whatever the slot holds, the target is the cache's current channel for the
// asked route: a slot target for another route, or one the inventory has
// since replaced, is never handed out.
TEST(WriteJob, ResolvesToTheChannelServingTheRoute) {
  struct Case {
    const char* name;
    bool slot_filled;
    DeviceRoute slot_route;
    bool slot_channel_cached;  // else a channel no cache entry holds
    bool cache_replaced;       // the inventory has since given the node a new channel
  };
  const std::vector<Case> cases = {
      {"slot holds the route", true, bolt_at(1), true, false},
      {"empty slot", false, bolt_at(1), true, false},
      {"slot holds another slot", true, bolt_at(2), false, false},
      {"slot holds another receiver", true, bolt_at(1, "EEEE"), false, false},
      {"bolt never matches unifying", true, DeviceRoute{DeviceRoute::Unifying{"ABCD", 1}}, false, false},
      {"slot channel replaced", true, bolt_at(1), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobFixture f;
    auto cached = f.ch.make();
    f.ctx.channel_cache.upsert("receiver", {bolt_at(1), bolt_at(2)}, cached);
    f.ctx.channel_cache.upsert("other", {bolt_at(1, "EEEE"), unifying(1)}, f.ch.make());
    const auto slot_channel = c.slot_channel_cached ? cached : f.ch.make();
    if (c.slot_filled) f.ctx.target.set(RoutedChannel{c.slot_route, slot_channel});
    if (c.cache_replaced) {
      cached = f.ch.make();
      f.ctx.channel_cache.upsert("receiver", {bolt_at(1), bolt_at(2)}, cached);
    }

    auto job = WriteJob::create(bolt_at(1), f.ctx);
    auto got = job.resolve_target();
    ASSERT_TRUE(std::holds_alternative<RoutedChannel>(got));
    const auto& target = std::get<RoutedChannel>(got);
    EXPECT_EQ(target.route, bolt_at(1));
    EXPECT_TRUE(same_channel(target.channel, cached));

    // Resolution never writes the slot.
    const auto after = f.ctx.target.get();
    ASSERT_EQ(after.has_value(), c.slot_filled);
    if (after) {
      EXPECT_EQ(after->route, c.slot_route);
      EXPECT_TRUE(same_channel(after->channel, slot_channel));
    }
  }
}

TEST(WriteJob, SkipsWithItsReason) {
  JobFixture f;
  auto ch = f.ch.make();
  f.ctx.channel_cache.upsert("receiver", {bolt_at(1)}, ch);
  f.ctx.target.set(RoutedChannel{bolt_at(1), ch});

  auto job = WriteJob::create(direct_at(), f.ctx);
  auto got = job.resolve_target();
  ASSERT_TRUE(std::holds_alternative<WriteSkipReason>(got));
  EXPECT_EQ(fmt::format("{}", std::get<WriteSkipReason>(got)), "no inventory channel");

  // Suspended host I/O wins whatever the slot holds, also for a job built
  // before the suspend.
  auto served = WriteJob::create(bolt_at(1), f.ctx);
  f.gate.first.set_suspended(true);
  got = served.resolve_target();
  ASSERT_TRUE(std::holds_alternative<WriteSkipReason>(got));
  EXPECT_EQ(fmt::format("{}", std::get<WriteSkipReason>(got)), "host device I/O suspended");

  f.gate.first.set_suspended(false);
  EXPECT_TRUE(std::holds_alternative<RoutedChannel>(served.resolve_target()));
}

TEST(WriteJob, DeviceIndexIsThePairingSlotOrNone) {
  EXPECT_EQ(device_index(bolt_at(3)), 3);
  EXPECT_EQ(device_index(unifying(6)), 6);
  EXPECT_EQ(device_index(direct_at()), 0xFF);
  EXPECT_EQ(device_index(raw("serial")), 0xFF);
}

TEST(WriteGenerations, CountPerRouteAndShareTheSlot) {
  WriteGenerations gens;
  WriteGenerations clone = gens;
  auto a1 = gens.begin(bolt_at(1));
  auto a2 = clone.begin(bolt_at(1));
  auto b1 = gens.begin(unifying(1));  // same slot number, another route
  auto c1 = gens.begin(raw("one"));
  auto d1 = gens.begin(raw("two"));
  EXPECT_EQ(a1.number, 1u);
  EXPECT_EQ(a2.number, 2u);
  EXPECT_EQ(a1.slot, a2.slot);
  EXPECT_FALSE(a1.is_current());
  EXPECT_TRUE(a2.is_current());
  for (const auto* g : {&b1, &c1, &d1}) {
    EXPECT_EQ(g->number, 1u);
    EXPECT_NE(g->slot, a1.slot);
  }
  EXPECT_NE(c1.slot, d1.slot);
}

// A client's claim supersedes older generations while it is open or kept;
// withdrawn, it counts for nothing.
TEST(WriteGenerations, OnlyClaimsNotWithdrawnSupersede) {
  enum class End { Withdrawn, Kept, Open };
  for (const auto end : {End::Withdrawn, End::Kept, End::Open}) {
    SCOPED_TRACE(static_cast<int>(end));
    WriteGenerations gens;
    auto older = gens.begin(bolt_at(1));
    std::optional<WriteClaim> claim(gens.claim(bolt_at(1)));
    EXPECT_FALSE(older.is_current());
    EXPECT_TRUE(claim->generation().is_current());
    if (end == End::Kept) claim->keep();
    if (end != End::Open) claim.reset();
    EXPECT_EQ(older.is_current(), end == End::Withdrawn);
    EXPECT_EQ(gens.open_claims(bolt_at(1)), end == End::Open ? 1u : 0u);
  }
}

// A slot only claims used goes with its last claim; the agent's own stay.
TEST(WriteGenerations, SlotsOfClaimsGoWithTheirLastHolder) {
  WriteGenerations gens;
  gens.begin(bolt_at(1));
  {
    auto a = gens.claim(raw("made-up"));
    auto b = gens.claim(raw("made-up"));
    EXPECT_EQ(gens.size(), 2u);
    EXPECT_EQ(gens.drawn(raw("made-up")), 2u);
  }
  EXPECT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens.drawn(raw("made-up")), 0u);
  EXPECT_EQ(gens.begin(bolt_at(1)).number, 2u);
}

}  // namespace
}  // namespace quillfen::agent_core::hardware
