// Notification subscriptions: a feature listener's filters, fan-out to
// subscribers, subscribers and observations that go away, and the reader
// thread that must never wait for a subscriber.
#include <gtest/gtest.h>

#include <vector>

#include "hidpp/channel/internals.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/wireless_device_status.hpp"
#include "hidpp/feature/direct.hpp"
#include "hidpp/protocol/v20.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace hw = feature::hires_wheel;
using Event = hw::HiResWheelEvent;
using Movement = Event::WheelMovement;

// The expected event for turn(delta): 0 and 1 are what the payload byte 0x01 sent by turn()
// decodes to, so movement(n) compares equal to the event of turn(n).
Event movement(std::uint16_t delta) { return Event{Movement{0, 1, delta}}; }

struct Wheel : Direct {
  Wheel() : Direct(spec_with({emu::feature::kHiResWheel})) {}
  std::uint8_t feat() const { return index(emu::feature::kHiResWheel); }
  hw::HiResWheelObservation observe() { return hw::observe_hires_wheel(rig.channel, 0xFF, feat()); }
  // The delta travels high byte first: 500 is 0x01F4 and goes out as 0x01, 0xF4.
  void turn(std::uint16_t delta) {
    device->notify(emu::feature::kHiResWheel, 0, {0x01, static_cast<std::uint8_t>(delta >> 8),
                                                  static_cast<std::uint8_t>(delta & 0xFF)});
  }
};

TEST(Subscriptions, EverySubscriberGetsEveryEventInOrder) {
  Wheel w;
  auto obs = w.observe();
  auto a = obs.subscribe();
  auto b = obs.subscribe();
  // All five events are sent before either queue is read. Each subscriber has a queue of its own,
  // so reading from a takes nothing away from b.
  for (std::uint16_t i = 1; i <= 5; ++i) w.turn(i);
  for (std::uint16_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(next_event(a), movement(i));
    EXPECT_EQ(next_event(b), movement(i));
  }
}

TEST(Subscriptions, OnlyNotificationsOfTheObservedDeviceAndFeature) {
  Wheel w;
  auto obs = w.observe();
  auto rx = obs.subscribe();
  const std::uint8_t f = w.feat();
  // Another device index, another feature index, and every software id.
  w.rig.node->inject(emu::long_report({0x11, 0x01, f, 0x00, 0x01, 0x00, 0x09}));
  w.rig.node->inject(emu::long_report({0x11, 0xFF, static_cast<std::uint8_t>(f + 1), 0x00, 0x01, 0x00, 0x09}));
  // HID++ 2.0 notifications carry software id 0 in the low four bits of the fourth byte. Values 1
  // to 15 there mark answers to somebody's request, so none of these may become an event.
  for (std::uint8_t swid = 1; swid <= 15; ++swid) w.rig.node->inject(emu::long_report({0x11, 0xFF, f, swid, 0x01, 0x00, 0x09}));
  // A function the kind does not decode.
  w.rig.node->inject(emu::long_report({0x11, 0xFF, f, 0x20, 0x01, 0x00, 0x09}));
  // The genuine event goes last on purpose. Reports are handled in order, so a report wrongly let
  // through above would sit in front of 42 with delta 9; reading 42 first and then an empty queue
  // rules out all of them.
  w.turn(42);
  EXPECT_EQ(next_event(rx), movement(42));
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
}

TEST(Subscriptions, AnsweredReportsAreNeverDelivered) {
  // A request whose reply looks exactly like a notification of the observed
  // feature: as the request's answer it must not become an event.
  auto model = std::make_shared<ScriptedModel>([](std::span<const std::uint8_t>, std::vector<emu::Outgoing>& out) {
    // The fourth byte is 0x00, function 0 with software id 0, so by its bytes alone this reply
    // passes the listener's filter and would decode to movement(7).
    out.push_back({emu::long_report({0x11, 0x02, 0x05, 0x00, 0x01, 0x00, 0x07}), emu::Millis{0}});
  });
  Rig rig = make_rig(model);
  auto obs = hw::observe_hires_wheel(rig.channel, 0x02, 0x05);
  auto rx = obs.subscribe();

  asio::io_context ctx;
  const auto request = HidppMessage::make_short(std::array<std::uint8_t, 6>{0x02, 0x05, 0x01, 0, 0, 0});
  // The matcher looks at the feature index only. One that also compared the function byte would
  // turn the reply down, since the request went out with 0x01 and the reply carries 0x00.
  auto reply = run(ctx, channel::HidppChannel::request(
                            rig.channel, request, [](const HidppMessage& m) { return m.feature_index() == 0x05; }, false));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->function_byte(), 0x00);

  // The same report unsolicited is an event.
  rig.node->inject(emu::long_report({0x11, 0x02, 0x05, 0x00, 0x01, 0x00, 0x08}));
  // The first event is 8 and not 7, which shows that the reply was not queued ahead of it.
  EXPECT_EQ(next_event(rx), movement(8));
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
}

TEST(Subscriptions, SubscribingLaterSeesOnlyLaterEvents) {
  Wheel w;
  auto obs = w.observe();
  auto first = obs.subscribe();
  w.turn(1);
  // Reading event 1 here proves that the reader is done with it before the second subscription is
  // made. Without this wait, late could still be handed event 1.
  ASSERT_EQ(next_event(first), movement(1));
  auto late = obs.subscribe();
  w.turn(2);
  EXPECT_EQ(next_event(late), movement(2));
  EXPECT_EQ(next_event(first), movement(2));
}

TEST(Subscriptions, SubscriberThatWentAwayLeavesAtTheNextEvent) {
  Wheel w;
  auto obs = w.observe();
  auto stays = obs.subscribe();
  {
    auto goes = obs.subscribe();
    EXPECT_EQ(obs.subscriber_count(), 2u);
  }
  // The fan-out of this event finds that the receiver of goes no longer exists and drops its
  // entry, which takes the count from 2 to 1 without another subscribe().
  w.turn(7);
  EXPECT_EQ(next_event(stays), movement(7));
  EXPECT_EQ(obs.subscriber_count(), 1u);
}

TEST(Subscriptions, SubscribePrunesSubscribersThatWentAway) {
  Wheel w;
  auto obs = w.observe();
  { auto gone = obs.subscribe(); }
  // No event is sent in this test, so the dead entry can only be removed by subscribe() itself;
  // otherwise the count would be 2.
  auto kept = obs.subscribe();
  EXPECT_EQ(obs.subscriber_count(), 1u);
}

TEST(Subscriptions, DroppingTheObservationClosesQueuesAfterTheirEvents) {
  Wheel w;
  auto obs = std::make_unique<hw::HiResWheelObservation>(w.observe());
  auto rx = obs->subscribe();
  w.turn(1);
  w.turn(2);
  // Reports are handled in order: once a later one reached a probe, 1 and 2
  // are in `rx`. The probe may or may not see 1 and 2 itself, depending on
  // when the reader handled them.
  auto probe = obs->subscribe();
  w.turn(3);
  std::optional<Event> seen;
  do {
    seen = next_event(probe);
    ASSERT_TRUE(seen.has_value());
  } while (*seen != movement(3));

  // Ending the observation removes its listener and closes the queues, but what is already queued
  // stays readable: rx gives 1, 2 and 3 and only then reports Closed. Event 4 is sent too late to
  // be among them.
  obs.reset();
  w.turn(4);  // no listener any more
  EXPECT_EQ(rx.try_recv().value(), movement(1));
  EXPECT_EQ(rx.try_recv().value(), movement(2));
  EXPECT_EQ(rx.try_recv().value(), movement(3));
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
  // The rig still holds the channel, whose reader uses the same map, so the map is inspected under
  // its mutex.
  auto& map = *channel::HidppChannel::Internals::listeners(*w.rig.channel);
  std::lock_guard lock(map.mutex);
  EXPECT_TRUE(map.listeners.empty());
}

TEST(Subscriptions, ObservationKeepsItsChannelOpen) {
  Wheel w;
  auto obs = std::make_unique<hw::HiResWheelObservation>(w.observe());
  std::weak_ptr<channel::HidppChannel> weak = w.rig.channel;
  // The rig gives up its reference, which leaves the observation's own as the one that keeps the
  // channel alive. The weak pointer shows when that one goes too.
  w.rig.channel.reset();
  ASSERT_FALSE(weak.expired());
  auto rx = obs->subscribe();
  w.turn(5);
  EXPECT_EQ(next_event(rx), movement(5));
  obs.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(Subscriptions, WirelessStatusObservationDoesNotKeepItsChannel) {
  auto spec = spec_with({emu::feature::kWirelessDeviceStatus});
  Direct d(spec);
  const std::uint8_t f = d.index(emu::feature::kWirelessDeviceStatus);
  auto obs = feature::wireless_device_status::observe_wireless_device_status(d.rig.channel, 0xFF, f);
  auto rx = obs.subscribe_wireless_status();
  d.device->notify_wireless_status(1, 1, 0);
  auto got = next_event(rx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status(), feature::wireless_device_status::WirelessDeviceStatusBroadcast::Status::Reconnection);

  std::weak_ptr<channel::HidppChannel> weak = d.rig.channel;
  // Unlike the wheel observation above, this one holds no owning reference, so dropping the rig's
  // pointer ends the channel at once although obs is still in scope.
  d.rig.channel.reset();
  EXPECT_TRUE(weak.expired());
  // The channel took the listener with it; the queue stays open until the
  // handle goes.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
  // Subscribing works even without a channel: the new queue is open and simply stays empty, rather
  // than being reported as Closed.
  auto later = obs.subscribe();
  EXPECT_EQ(later.try_recv().error(), rt::TryRecvError::Empty);
}

TEST(Subscriptions, ListenerIdsCountFromOne) {
  Wheel w;
  auto first = w.observe();
  auto second = w.observe();
  EXPECT_EQ(first.listener_id(), 1u);
  EXPECT_EQ(second.listener_id(), 2u);
}

TEST(Subscriptions, IndependentObservationsOfOneFeature) {
  Wheel w;
  auto one = w.observe();
  auto two = w.observe();
  auto a = one.subscribe();
  auto b = two.subscribe();
  w.turn(9);
  EXPECT_EQ(next_event(a), movement(9));
  EXPECT_EQ(next_event(b), movement(9));
  { auto dropped = std::move(one); }
  w.turn(10);
  EXPECT_EQ(next_event(b), movement(10));
  // Closed rather than Empty, and without event 10: moving one into the inner scope ended that
  // observation there, while two kept its own listener and still got the event.
  EXPECT_EQ(a.try_recv().error(), rt::TryRecvError::Closed);
}

TEST(Subscriptions, NotificationsWhileARequestIsInFlight) {
  Wheel w;
  auto obs = w.observe();
  auto rx = obs.subscribe();
  // The capability reply waits while the wheel turns.
  emu::Fault delay;
  delay.kind = emu::Fault::Kind::Delay;
  delay.match.byte2 = w.feat();
  delay.delay = emu::Millis{150};
  w.device->add_fault(delay);

  Loop loop;
  auto call = loop.spawn(hw::get_wheel_capability(w.handle(emu::feature::kHiResWheel)));
  // The request must have reached the node before the wheel turns. Otherwise the three events
  // could pass before anything was in flight and the test would prove nothing.
  ASSERT_TRUE(w.rig.node->wait_received(1));
  for (std::uint16_t i = 1; i <= 3; ++i) w.turn(i);
  for (std::uint16_t i = 1; i <= 3; ++i) EXPECT_EQ(next_event(rx), movement(i));

  ASSERT_TRUE(ready(call));
  auto cap = call.get();
  ASSERT_TRUE(cap.has_value()) << cap.error().debug();
  EXPECT_TRUE(cap->capability_bit3);
  // The reply itself never became an event.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Empty);
}

TEST(Subscriptions, ASubscriberThatNeverReadsDoesNotHoldUpTheReader) {
  Wheel w;
  auto obs = w.observe();
  auto idle = obs.subscribe();
  constexpr std::uint16_t kEvents = 500;
  for (std::uint16_t i = 1; i <= kEvents; ++i) w.turn(i);
  // Requests are still answered meanwhile.
  auto cap = w.run(hw::get_wheel_capability(w.handle(emu::feature::kHiResWheel)));
  ASSERT_TRUE(cap.has_value()) << cap.error().debug();
  for (std::uint16_t i = 1; i <= kEvents; ++i) ASSERT_EQ(next_event(idle), movement(i));
}

TEST(Subscriptions, AwaitingSubscriberIsWokenFromTheReader) {
  Wheel w;
  auto obs = w.observe();
  auto rx = obs.subscribe();
  Loop loop;
  // The receiver is passed as a parameter and not captured: the lambda object is a temporary that
  // is gone before the coroutine ends, so a capture would dangle, while the reference to rx stays
  // good.
  auto next = loop.spawn([](channel::observation::Subscription<Event>& r) -> asio::awaitable<std::optional<Event>> {
    co_return co_await r.recv();
  }(rx));
  // Still not ready after 20 ms, so the coroutine is suspended in recv() with an empty queue, and
  // the event below has to wake it.
  ASSERT_EQ(next.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  w.turn(11);
  ASSERT_TRUE(ready(next));
  EXPECT_EQ(next.get(), movement(11));
}

}  // namespace
}  // namespace quillfen::hidpp::testing
