// The node ledger, the lifecycle listener's decisions, which nodes are
// receivers, and the channel cache lookups: no device I/O.
#include <gtest/gtest.h>

#include "device/inventory/channel_cache.hpp"
#include "device/inventory/ledger.hpp"
#include "device/inventory/lifecycle.hpp"
#include "hidpp/channel.hpp"
#include "log/capture.hpp"

namespace quillfen::device::testing {
namespace {

using core::hid::route::ReceiverKind;
using inventory::HidEventSource;
using inventory::LifecycleObserver;
using inventory::ObserverMode;
using inventory::ReceiverInfo;
using inventory::ledger::FailureKind;
using inventory::ledger::NodeLedger;

constexpr std::string_view kLedger = "quillfen_device::inventory::ledger";
constexpr std::string_view kReplay = "node check incomplete — replaying its last good inventory";
constexpr std::string_view kExhausted = "node check failures exhausted the replay grace — surfacing the live result";

ReceiverInfo named_receiver(std::string name) {
  ReceiverInfo r;
  r.name = std::move(name);
  return r;
}

// The ledger works on maps owned outside it, so tests can seed last_good and read failures
// directly. Both maps must be declared before ledger, because members are initialised in order and
// its initialiser uses them.
struct LedgerBench {
  inventory::NodeFailuresMap failures;
  inventory::LastGoodMap last_good;
  NodeLedger ledger{failures, last_good};
};

TEST(NodeLedger, ReplaysThreeTimesThenSurfacesTheLiveResult) {
  log::ScopedCapture capture;
  LedgerBench b;
  // Stores the inventory that later failed checks fall back on.
  b.ledger.complete("n", named_receiver("good"));
  // Failures 1 to 3 publish the stored "good", while 4 and 5 publish the "live" result passed in
  // with the failure. The threshold of 2 concerns retiring and does not shorten the replay.
  for (int i = 1; i <= 5; ++i) {
    auto out = b.ledger.record("n", named_receiver("live"), 2, FailureKind::Probe);
    ASSERT_TRUE(out.publish);
    EXPECT_EQ(out.publish->name, i <= 3 ? "good" : "live") << i;
  }
  const auto replays = capture.find(std::string(kReplay), kLedger);
  ASSERT_EQ(replays.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(log::to_text(*replays[i].field("failures")), std::to_string(i + 1));
  // Failures 4 and 5 are both past the grace, but just one of them logs it, so a node that keeps
  // failing does not fill the log.
  EXPECT_EQ(capture.count(std::string(kExhausted), kLedger), 1u);
}

TEST(NodeLedger, CompleteCheckResetsTheGrace) {
  LedgerBench b;
  b.ledger.complete("n", named_receiver("good"));
  b.ledger.record("n", std::nullopt, 2, FailureKind::Probe);
  b.ledger.record("n", std::nullopt, 2, FailureKind::Probe);
  b.ledger.complete("n", named_receiver("better"));
  // The two failures before the second complete() no longer count, so this one is failure 1 of a
  // new streak. Its live result is nullopt, so the published value can only be the stored one, and
  // it must be the newer.
  const auto out = b.ledger.record("n", std::nullopt, 2, FailureKind::Probe);
  ASSERT_TRUE(out.publish);
  EXPECT_EQ(out.publish->name, "better");
  EXPECT_EQ(b.failures.at("n").failures, 1);
}

// Checks when record() asks for a node to be retired. The answer turns true once failures of one
// kind in a row reach the threshold passed with them: two Probe failures at 2, four ArrivalReplay
// failures at 4. Another kind in between starts the count again, so Probe, ArrivalReplay, Probe,
// Probe retires at the fourth step and not at the third.
TEST(NodeLedger, RetireFlagPerStreak) {
  using K = FailureKind;
  struct Step {
    K kind;
    std::uint8_t threshold;
    bool retire;
  };
  const std::vector<std::vector<Step>> sequences = {
      {{K::Probe, 2, false}, {K::Probe, 2, true}},
      {{K::Probe, 2, false}, {K::ArrivalReplay, 4, false}, {K::Probe, 2, false}, {K::Probe, 2, true}},
      {{K::ArrivalReplay, 4, false}, {K::ArrivalReplay, 4, false}, {K::ArrivalReplay, 4, false},
       {K::ArrivalReplay, 4, true}},
      // A partial answer breaks a probe streak and never retires by itself.
      {{K::Probe, 2, false}, {K::Partial, 0, false}, {K::Probe, 2, false}, {K::Probe, 2, true}},
      {{K::Partial, 0, false}, {K::Partial, 0, false}, {K::Partial, 0, false}, {K::Partial, 0, false},
       {K::Partial, 0, false}},
  };
  for (const auto& seq : sequences) {
    // Each sequence needs its own ledger, or the streak left by the previous one would count into
    // its first step.
    LedgerBench b;
    for (std::size_t i = 0; i < seq.size(); ++i)
      EXPECT_EQ(b.ledger.record("n", std::nullopt, seq[i].threshold, seq[i].kind).retire, seq[i].retire) << i;
  }
}

TEST(NodeLedger, CountersStopAt255) {
  log::ScopedCapture capture;
  LedgerBench b;
  // With the record after the loop this makes 301 failures. A counter that wrapped at 256 would
  // read 45 by then, but it has to stay at 255.
  for (int i = 0; i < 300; ++i) b.ledger.record("n", std::nullopt, 2, FailureKind::Probe);
  // Written straight into the map, since complete() would start the counts afresh and the event
  // could not show 255.
  b.last_good["n"] = named_receiver("good");
  b.ledger.record("n", std::nullopt, 2, FailureKind::Probe);
  const auto events = capture.find(std::string(kExhausted), kLedger);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(log::to_text(*events[0].field("failures")), "255");
  EXPECT_EQ(log::to_text(*events[0].field("channel_failures")), "255");
}

// Builds a message from raw report bytes. The parse result is dereferenced at once, so the bytes
// must form a whole report: here 7 bytes starting with 0x10 or 20 starting with 0x11.
hidpp::HidppMessage report(std::initializer_list<std::uint8_t> bytes) {
  const std::vector<std::uint8_t> b(bytes);
  return *hidpp::HidppMessage::from_report(b);
}

// Checks which event, if any, a single message is classified as, given what the observer already
// knows about the node and its devices.
TEST(LifecycleListener, Decisions) {
  auto [tx, rx] = rt::mpsc<HidEventSource>(4);
  using Link = LifecycleObserver::Link;
  struct Case {
    const char* name;
    // nullopt stands for a node that is not a receiver. On such a node 0x41 is not taken as a
    // connection report.
    ObserverMode mode;
    // Whether feature indices are recorded for device 2. Until they are, its wireless message
    // cannot be assigned to a feature and gives no event.
    bool record_device_2;
    bool suppressed;
    hidpp::HidppMessage message;
    // True when the message answered a request, in which case it must not trigger anything by
    // itself.
    bool answered;
    std::optional<HidEventSource> expected;
    // The link the last receiver probe listed for device 1.
    std::optional<Link> listed = std::nullopt;
  };
  // Device 1, product 0x4082; link up, then down.
  const auto connection = report({0x10, 0x01, 0x41, 0x04, 0x02, 0x82, 0x40});
  // One byte differs from the report above: 0x42 instead of 0x02, where bit 0x40 marks the link as
  // down. The last two bytes are the product id with the low byte first, so 0x82, 0x40 reads as
  // 0x4082.
  const auto link_down = report({0x10, 0x01, 0x41, 0x04, 0x42, 0x82, 0x40});
  const Link online{true, 0x4082};
  const auto wireless = report({0x11, 0x02, 0x05, 0x00, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The third byte is the feature index, here the recorded 6, and the low half of the fourth is
  // the software id. The variants below each spoil one thing: a level byte of 0x06 has two bits
  // set where 0x04 has one, and software id 1 marks a reply to some program, not an event.
  const auto battery_good = report({0x10, 0x02, 0x06, 0x00, 0x37, 0x04, 0x03});
  const auto battery_two_bits = report({0x10, 0x02, 0x06, 0x00, 0x37, 0x06, 0x03});
  const auto battery_sw1 = report({0x10, 0x02, 0x06, 0x01, 0x37, 0x04, 0x03});
  const auto adc = report({0x10, 0x02, 0x07, 0x00, 0x0F, 0x3C, 0x01});
  const Case cases[] = {
      {"bolt connection", ReceiverKind::Bolt, false, false, connection, false, HidEventSource::ReceiverConnection},
      {"bolt connection while draining", ReceiverKind::Bolt, false, true, connection, false, std::nullopt},
      {"unifying connection", ReceiverKind::Unifying, false, false, connection, false,
       HidEventSource::ReceiverConnection},
      {"connection answered a request", ReceiverKind::Unifying, false, false, connection, true, std::nullopt},
      {"0x41 on a non-receiver", std::nullopt, true, false, connection, false, std::nullopt},
      {"wireless before indices", ReceiverKind::Bolt, false, false, wireless, false, std::nullopt},
      {"wireless after indices", ReceiverKind::Bolt, true, false, wireless, false,
       HidEventSource::WirelessDeviceStatus},
      {"battery", ReceiverKind::Bolt, true, false, battery_good, false, HidEventSource::UnifiedBattery},
      {"battery with two level bits", ReceiverKind::Bolt, true, false, battery_two_bits, false, std::nullopt},
      {"battery with a software id", ReceiverKind::Bolt, true, false, battery_sw1, false, std::nullopt},
      {"adc", std::nullopt, true, false, adc, false, HidEventSource::AdcMeasurement},
      {"unifying connection as listed", ReceiverKind::Unifying, false, false, connection, false, std::nullopt, online},
      {"bolt connection as listed", ReceiverKind::Bolt, false, false, connection, false, std::nullopt, online},
      {"listed offline, now up", ReceiverKind::Unifying, false, false, connection, false,
       HidEventSource::ReceiverConnection, Link{false, 0x4082}},
      {"listed as another product", ReceiverKind::Unifying, false, false, connection, false,
       HidEventSource::ReceiverConnection, Link{true, 0x4083}},
      {"listed online, now down", ReceiverKind::Bolt, false, false, link_down, false,
       HidEventSource::ReceiverConnection, online},
  };
  for (const auto& c : cases) {
    // A fresh observer for each row keeps recorded links and indices from leaking into the next
    // one.
    LifecycleObserver observer(tx, c.mode);
    if (c.listed) {
      // Recorded before the message is classified, so a connection report for device 1 has
      // something to be compared with. The same state and product is no news, while a difference
      // in either is an event.
      const LifecycleObserver::ListedLink listed[] = {{1, *c.listed}};
      inventory::record_links(observer, listed);
    }
    // The indices stand for wireless status, battery and ADC in this order, which is why the
    // messages above carry 5, 6 or 7 as their third byte.
    if (c.record_device_2) inventory::record_event_indices(observer, 2, {5, 6, 7});
    // Sets the count directly, to the value it has while one ArrivalSuppression is held.
    if (c.suppressed) observer.arrival_suppression = 1;
    EXPECT_EQ(inventory::classify(observer, c.message, c.answered), c.expected) << c.name;
  }
}

TEST(LifecycleListener, NeverWaitsOnAFullTriggerChannel) {
  auto [tx, rx] = rt::mpsc<HidEventSource>(2);
  auto observer = std::make_shared<LifecycleObserver>(std::move(tx), ReceiverKind::Bolt);
  inventory::record_event_indices(*observer, 2, {5, 6, 7});
  inventory::record_event_indices(*observer, 2, {std::nullopt, 6, std::nullopt});  // replaces, not appends
  EXPECT_EQ(observer->event_indices.size(), 1u);
  auto listener = inventory::lifecycle_listener(observer);
  const auto battery = report({0x10, 0x02, 0x06, 0x00, 0x37, 0x04, 0x03});
  // Nothing reads the queue during the loop, so the listener has to drop 18 of the 20 events. If
  // it waited for room, the loop would never finish.
  for (int i = 0; i < 20; ++i) (*listener)(battery, false);
  int received = 0;
  while (rx.try_recv()) ++received;
  EXPECT_EQ(received, 2);
}

// Each connection report that told something new is what the next one is
// measured against; a new listing replaces what the reports told.
TEST(LifecycleListener, ARepeatedLinkIsNoEvent) {
  auto [tx, rx] = rt::mpsc<HidEventSource>(16);
  auto observer = std::make_shared<LifecycleObserver>(std::move(tx), ReceiverKind::Unifying);
  const LifecycleObserver::ListedLink listed[] = {{1, {true, 0x4082}}};
  inventory::record_links(*observer, listed);
  auto listener = inventory::lifecycle_listener(observer);
  const auto up = report({0x10, 0x01, 0x41, 0x04, 0x02, 0x82, 0x40});
  const auto down = report({0x10, 0x01, 0x41, 0x04, 0x42, 0x82, 0x40});
  const auto other_slot = report({0x10, 0x02, 0x41, 0x04, 0x02, 0x82, 0x40});
  struct Step {
    const hidpp::HidppMessage* report;
    bool triggers;
  };
  // Device 1 is listed as up, so the first report is silent. Going down is news and becomes the
  // remembered state, which silences its repeat, and coming up again works the same way. Device 2
  // was not listed, so its first report triggers and its second does not.
  const Step steps[] = {{&up, false},   {&down, true},       {&down, false},
                        {&up, true},    {&up, false},        {&other_slot, true},
                        {&other_slot, false}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    (*listener)(*steps[i].report, false);
    EXPECT_EQ(rx.try_recv().has_value(), steps[i].triggers) << "step " << i;
  }
  // The empty listing drops the remembered link of device 1, so an up report that was a repeat
  // before now counts as news.
  inventory::record_links(*observer, {});
  (*listener)(up, false);
  EXPECT_TRUE(rx.try_recv().has_value()) << "after a listing without the device";
}

// A node is a receiver only by vendor and product id together: the node
// probe's budget and the listener's mode both follow from that.
TEST(KnownReceivers, ByVendorAndProduct) {
  struct Case {
    std::uint16_t vendor, product;
    ObserverMode expected;
  };
  const Case cases[] = {
      {0x046D, 0xC52B, ReceiverKind::Unifying}, {0x046D, 0xC539, ReceiverKind::Unifying},
      {0x046D, 0xC548, ReceiverKind::Bolt},     {0x046D, 0xC08B, std::nullopt},
      {0x1234, 0xC52B, std::nullopt},           {0x1234, 0xC548, std::nullopt},
  };
  for (const auto& c : cases) {
    // The two functions must agree: a vendor and product pair is known exactly when it has an
    // observer mode.
    EXPECT_EQ(inventory::is_known_receiver_product(c.vendor, c.product), c.expected.has_value())
        << std::hex << c.vendor << ":" << c.product;
    EXPECT_EQ(inventory::observer_mode(c.vendor, c.product), c.expected) << std::hex << c.vendor << ":" << c.product;
  }
}

TEST(ArrivalSuppression, RaisedWhileHeld) {
  auto [tx, rx] = rt::mpsc<HidEventSource>(1);
  auto observer = std::make_shared<LifecycleObserver>(std::move(tx), ReceiverKind::Unifying);
  {
    // The count goes up by one for each guard, so that overlapping holders do not end each other's
    // suppression.
    inventory::ArrivalSuppression a(observer);
    inventory::ArrivalSuppression b(observer);
    EXPECT_EQ(observer->arrival_suppression.load(), 2u);
    // Releasing b twice lowers the count just once, from 2 to 1, and its destructor must not lower
    // it again. The end of the scope then takes away a's share and leaves 0.
    b.release();
    b.release();
    EXPECT_EQ(observer->arrival_suppression.load(), 1u);
  }
  EXPECT_EQ(observer->arrival_suppression.load(), 0u);
}

}  // namespace
}  // namespace quillfen::device::testing

namespace quillfen::device::testing {
namespace {

using inventory::channel_cache::ChannelCache;
using inventory::channel_cache::ChannelPtr;
using inventory::channel_cache::RoutedChannel;
using Route = core::hid::route::DeviceRoute;

// Distinct channel identities; the lookups compare them and never use them.
struct FakeChannels {
  std::shared_ptr<std::array<char, 8>> storage = std::make_shared<std::array<char, 8>>();
  // Uses the aliasing constructor of shared_ptr: the result points at byte i but shares ownership
  // of storage. Different values of i give different addresses to compare, and each pointer held
  // adds to storage.use_count(). No channel object lives there, so the pointer must not be
  // dereferenced, and i must stay below 8.
  ChannelPtr at(std::size_t i) const {
    return ChannelPtr(storage, reinterpret_cast<hidpp::channel::HidppChannel*>(storage->data() + i));
  }
};

Route unifying(std::string uid, std::uint8_t slot) { return Route{Route::Unifying{std::move(uid), slot}}; }

TEST(ChannelCacheLookups, PreferredEntry) {
  FakeChannels ch;
  const Route r = unifying("ABCD", 1);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> order;  // order keys of entries a, b, both serving r
    std::size_t preferred;
  };
  // With keys 7 and 3 the second entry wins although it comes later. With 5 and 5 the position in
  // the vector decides, so the answer is the same on each call.
  for (const Case& c : {Case{"smaller key wins", {7, 3}, 1}, Case{"equal keys keep the first", {5, 5}, 0}}) {
    std::vector<inventory::channel_cache::ChannelCacheEntry> entries;
    for (std::size_t i = 0; i < c.order.size(); ++i) entries.push_back({"n" + std::to_string(i), {r}, ch.at(i), c.order[i]});
    const auto* e = inventory::channel_cache::find_serving_entry(entries, r);
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->node, "n" + std::to_string(c.preferred)) << c.name;
  }
}

TEST(ChannelCacheLookups, ResolveAndStillServes) {
  FakeChannels ch;
  ChannelCache cache;
  const Route r = unifying("ABCD", 1);
  // One node can serve several routes through one channel, here a receiver slot and a direct
  // route.
  cache.upsert("n0", {r, Route{Route::Direct{0x046D, 0xC08B}}}, ch.at(0));
  // Opening a channel by route ignores letter case, but this lookup does not, so a caller has to
  // pass the id in the spelling that was stored.
  EXPECT_FALSE(cache.resolve(unifying("abcd", 1))) << "receiver ids compare byte for byte";
  EXPECT_FALSE(cache.resolve(Route{Route::Bolt{"ABCD", 1}}));

  auto routed = cache.resolve(r);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->channel.get(), ch.at(0).get());
  EXPECT_TRUE(cache.still_serves(*routed));

  // The build replaced the node's channel: an entry still serves the route,
  // but not through the channel held.
  cache.upsert("n0", {r}, ch.at(1));
  EXPECT_FALSE(cache.still_serves(*routed));
  auto fresh = cache.resolve(r);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(cache.still_serves(*fresh));

  auto changes = cache.subscribe_changes();
  cache.upsert("n1", {r}, ch.at(2));
  // n0 and n1 both serve r now. still_serves looks at the preferred entry, so a newcomer must not
  // displace n0 and make the channel in use look stale.
  EXPECT_TRUE(cache.still_serves(*fresh)) << "a later entry has a larger order key";
  // Marks whatever the upsert reported as seen, so has_changed() below answers for the removal
  // alone.
  changes.mark_seen();
  cache.remove_node("n0");
  // n1 still serves r but through another channel, so the one held is out of date even though the
  // route can be resolved.
  EXPECT_FALSE(cache.still_serves(*fresh));
  EXPECT_TRUE(changes.has_changed());
  changes.mark_seen();
  // Removing a node that is not cached changes nothing, so subscribers must not be told of a
  // change.
  cache.remove_node("nobody");
  EXPECT_FALSE(changes.has_changed());
}

TEST(ChannelCacheLookups, ResolveForIoThroughTheGate) {
  FakeChannels ch;
  ChannelCache cache;
  const Route served = unifying("ABCD", 1);
  cache.upsert("n0", {served}, ch.at(0));
  auto [writer, gate] = hid::device_io::make_gate();
  writer.set_suspended(true);
  // Taken after the upsert, so the count already includes the cache's own reference.
  const long before = ch.storage.use_count();

  // The gate is suspended already, yet an unknown route reports DeviceNotFound. A caller thus
  // learns that the route is missing whether or not I/O is allowed.
  auto nobody = cache.resolve_for_io(gate, unifying("ABCD", 2));
  ASSERT_FALSE(nobody);
  EXPECT_TRUE(nobody.error().is<DeviceError::DeviceNotFound>());

  auto suspended = cache.resolve_for_io(gate, served);
  ASSERT_FALSE(suspended);
  EXPECT_EQ(suspended.error(), DeviceError(DeviceError::Hid{"host device I/O is suspended"}));
  // A refused call must not leave a reference to the channel behind, so the count is back at its
  // earlier value.
  EXPECT_EQ(ch.storage.use_count(), before);

  writer.set_suspended(false);
  // The same gate follows its writer, so resuming needs no new gate and no new cache entry.
  EXPECT_TRUE(cache.resolve_for_io(gate, served));
}

TEST(DeviceErrorTexts, NotConnected) {
  // The name is optional. Without one the sentence closes up and leaves no gap where the name
  // would stand.
  EXPECT_EQ(DeviceError::not_connected("Keys 2").to_string(), DeviceError(DeviceError::Hid{"the HID device Keys 2 is not connected"}).to_string());
  EXPECT_EQ(DeviceError::not_connected(), DeviceError(DeviceError::Hid{"the HID device is not connected"}));
}

}  // namespace
}  // namespace quillfen::device::testing
