/*
 * Checks the channel cache's bookkeeping without hardware: which calls change an entry, which ones
 * announce a change, and how entries are ordered. Each test fills a cache with made-up routes and
 * placeholder channels, then compares its entries with what a change subscription or the version
 * counter reports. The last test covers the order-blind route comparison by itself.
 */
#include "device/inventory/channel_cache.hpp"

#include <gtest/gtest.h>

namespace quillfen::device::inventory::channel_cache {
namespace {

using core::hid::route::DeviceRoute;

DeviceRoute bolt(std::uint8_t slot) { return DeviceRoute{DeviceRoute::Bolt{"ABCD", slot}}; }
DeviceRoute direct() { return DeviceRoute{DeviceRoute::Direct{0x046D, 0xB034}}; }

// Channels stand in as opaque shared objects: the cache only compares them.

struct Channels {
  std::vector<std::unique_ptr<int>> store;
  ChannelPtr make() {
    store.push_back(std::make_unique<int>(0));
    // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing. The
    // ints in the store keep each address distinct, so pointers must not outlive this object or be
    // dereferenced as channels.
    return ChannelPtr(std::shared_ptr<void>(), reinterpret_cast<hidpp::channel::HidppChannel*>(store.back().get()));
  }
};

TEST(ChannelCache, UpsertKeepsOrderAndAnnouncesOnlyChanges) {
  Channels ch;
  ChannelCache cache;
  auto rx = cache.subscribe_changes();
  auto a = ch.make();
  EXPECT_TRUE(cache.upsert("n1", {bolt(1), bolt(2), bolt(1)}, a));
  EXPECT_TRUE(rx.has_changed());
  // Without this, the first upsert would still count as unseen and hide whether the next one
  // announced anything.
  rx.mark_seen();
  auto e = cache.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].routes.size(), 2u);  // the repeated route is kept once
  EXPECT_EQ(e[0].order, 0u);

  // The same routes in another order and the same channel: untouched.
  EXPECT_FALSE(cache.upsert("n1", {bolt(2), bolt(1)}, a));
  EXPECT_FALSE(rx.has_changed());

  // A new channel replaces the entry's channel but keeps its order.
  auto b = ch.make();
  EXPECT_TRUE(cache.upsert("n1", {bolt(2), bolt(1)}, b));
  EXPECT_TRUE(rx.has_changed());
  e = cache.entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].order, 0u);
  EXPECT_TRUE(same_channel(e[0].channel, b));

  EXPECT_TRUE(cache.upsert("n2", {direct()}, ch.make()));
  EXPECT_EQ(cache.entries()[1].order, 1u);
}

TEST(ChannelCache, RemoveAndPruneAnnounceOnlyWhenSomethingWent) {
  Channels ch;
  ChannelCache cache;
  cache.upsert("n1", {bolt(1)}, ch.make());
  cache.upsert("n2", {bolt(1)}, ch.make());
  // Subscribing after both upserts matters: they count as already seen, so has_changed starts
  // false.
  auto rx = cache.subscribe_changes();
  const auto v = cache.change_version();

  cache.remove_node("absent");
  // The argument lists the nodes to keep, not those to drop.
  cache.prune({"n1", "n2"});
  EXPECT_EQ(cache.change_version(), v);
  EXPECT_FALSE(rx.has_changed());

  cache.remove_node("n1");
  EXPECT_EQ(cache.change_version(), v + 1);
  ASSERT_EQ(cache.entries().size(), 1u);

  // A node re-created after removal gets a larger order.
  cache.upsert("n1", {bolt(1)}, ch.make());
  auto e = cache.entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].node, "n1");
  // Orders 0 and 1 were handed out before; the freed 0 is not reused.
  EXPECT_EQ(e[1].order, 2u);

  cache.prune({"n2"});
  // Three changes since v: the removal, the re-creation and this prune.
  EXPECT_EQ(cache.change_version(), v + 3);
  ASSERT_EQ(cache.entries().size(), 1u);
  EXPECT_EQ(cache.entries()[0].node, "n2");
}

TEST(ChannelCache, ClonesShareOneCache) {
  Channels ch;
  ChannelCache cache;
  // Copied while still empty, so the entry seen below can only come through shared state.
  ChannelCache clone = cache;
  auto rx = clone.subscribe_changes();
  cache.upsert("n1", {direct()}, ch.make());
  EXPECT_EQ(clone.entries().size(), 1u);
  EXPECT_TRUE(rx.has_changed());
}

TEST(ChannelCache, RouteSetsCompareBothWays) {
  EXPECT_TRUE(same_route_set({bolt(1), bolt(2)}, {bolt(2), bolt(1)}));
  // A one-way subset check would accept this pair.
  EXPECT_FALSE(same_route_set({bolt(1)}, {bolt(1), bolt(2)}));
  EXPECT_FALSE(same_route_set({bolt(1), bolt(2)}, {bolt(1)}));
  EXPECT_FALSE(same_route_set({DeviceRoute{DeviceRoute::Unifying{"ABCD", 1}}}, {bolt(1)}));
  EXPECT_TRUE(same_route_set({}, {}));
}

}  // namespace
}  // namespace quillfen::device::inventory::channel_cache
