// Receiver notifications: receiver kinds, the two decoders, the channel-wide
// listeners and what they deliver.
#include <gtest/gtest.h>

#include "hidpp/channel/internals.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/feature/direct.hpp"
#include "log/capture.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace obs = channel::observation;
using obs::ConnectionEvent;
using obs::ReceiverKind;
using obs::ReceiverNotification;
using N = ReceiverNotification;

// Both ids count: 0xC52B is a Unifying receiver under vendor 0x046D and nothing under 0x1234. A
// product that is not listed gives no kind, even next to a known one, as 0xC52C shows.
TEST(ReceiverKinds, ByVendorAndProduct) {
  struct Case {
    std::uint16_t vendor, product;
    std::optional<ReceiverKind> expected;
  };
  const Case cases[] = {
      {0x046D, 0xC52B, ReceiverKind::Unifying}, {0x046D, 0xC532, ReceiverKind::Unifying},
      {0x046D, 0xC539, ReceiverKind::Unifying}, {0x046D, 0xC54D, ReceiverKind::Unifying},
      {0x046D, 0xC548, ReceiverKind::Bolt},     {0x046D, 0xC52C, std::nullopt},
      {0x046D, 0xC08B, std::nullopt},           {0x1234, 0xC52B, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(obs::receiver_kind(c.vendor, c.product), c.expected) << std::hex << c.product;
}

// The ids are all that decides which receiver kind a channel is taken for, so the model behind it
// can be any scripted one.
Rig rig_for(std::shared_ptr<emu::Model> model, std::uint16_t product, std::uint16_t vendor = 0x046D) {
  RigOptions o;
  o.device.product_id = product;
  o.device.vendor_id = vendor;
  return make_rig(std::move(model), o);
}

TEST(ReceiverObservation, KindFollowsTheChannel) {
  struct Case {
    std::uint16_t vendor, product;
    std::optional<ReceiverKind> expected;
  };
  const Case cases[] = {{0x046D, 0xC52B, ReceiverKind::Unifying},
                        {0x046D, 0xC548, ReceiverKind::Bolt},
                        {0x046D, 0xC077, std::nullopt},
                        {0x0001, 0xC52B, std::nullopt}};
  for (const auto& c : cases) {
    Rig rig = rig_for(std::make_shared<ScriptedModel>(), c.product, c.vendor);
    // Taken before observing, because the rig and its channel hold references of their own and
    // only the change can be checked.
    const long before = rig.channel.use_count();
    auto o = obs::observe_receiver_notifications(rig.channel);
    ASSERT_EQ(o.has_value(), c.expected.has_value()) << std::hex << c.product;
    if (o) {
      EXPECT_EQ(o->kind(), *c.expected);
      // A live observation owns exactly one reference to the channel and one listener in its map.
      EXPECT_EQ(rig.channel.use_count(), before + 1);
      auto& map = *channel::HidppChannel::Internals::listeners(*rig.channel);
      // The map is read under its own mutex, since the channel may use it from another thread.
      std::lock_guard lock(map.mutex);
      EXPECT_EQ(map.listeners.size(), 1u);
    } else {
      EXPECT_EQ(rig.channel.use_count(), before);  // the reference was released
      auto& map = *channel::HidppChannel::Internals::listeners(*rig.channel);
      std::lock_guard lock(map.mutex);
      EXPECT_TRUE(map.listeners.empty());
    }
  }
}

TEST(ConnectionEvents, Decode) {
  struct Case {
    const char* name;
    HidppMessage report;
    ConnectionEvent expected;
  };
  // Byte 1 is the device index and bytes 5 and 6 the product id, low byte first, so 0x1A 0x40
  // gives 0x401A. Byte 4 packs the rest: the low four bits are the kind, 0x20 means encrypted and
  // 0x40 means the link is down. So 0x21 is kind 1, encrypted and linked, while 0x45 is kind 5,
  // not encrypted and down. In the expected values encryption comes before the link. Kind 9 is
  // unknown to this decoder and becomes 0.
  const Case cases[] = {
      {"linked, encrypted", message_of({0x10, 0x02, 0x41, 0x04, 0x21, 0x1A, 0x40}), {0x401A, 2, 1, true, true}},
      {"link down, kind 5", message_of({0x10, 0x02, 0x41, 0x04, 0x45, 0x1A, 0x40}), {0x401A, 2, 5, false, false}},
      {"kind 9 is 0", message_of({0x10, 0x03, 0x41, 0x04, 0x09, 0x34, 0x12}), {0x1234, 3, 0, false, true}},
      {"long report", message_of({0x11, 0x06, 0x41, 0x00, 0x62, 0x7B, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       {0x407B, 6, 2, true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionEvent::decode(c.report), c.expected) << c.name;
}

// Pads the given bytes with zeros to the 20 of a long report, so a case lists only the bytes that
// matter. Bytes a case leaves out are therefore zero, not missing.
HidppMessage long_from(std::initializer_list<std::uint8_t> head) {
  std::vector<std::uint8_t> r(head);
  r.resize(20, 0);
  return *HidppMessage::from_report(r);
}

// Covers each notification with the reports that must be turned down: steps sent from a slot
// instead of index 0xFF, names that are too long, and text that is not UTF-8.
TEST(ReceiverNotifications, Decode) {
  const std::array<std::uint8_t, 6> addr{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  const std::array<std::uint8_t, 6> trailer{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    HidppMessage report;
    std::optional<ReceiverNotification> expected;
  };
  // The connection cases differ from ConnectionEvent on purpose of the check: here kind 5 becomes
  // 0 and kind 9 stays, the other way round. In a discovery report, bytes 3 and 4 hold a number,
  // low byte first, and byte 5 selects the part. Part 0 is the device, with its kind in byte 7,
  // its product id in bytes 8 and 9 and its address from byte 10. Part 1 is the name, with its
  // length in byte 6 and its text from byte 7. That leaves 20 - 7 = 13 bytes, so a length of 13
  // passes and 14 does not.
  const Case cases[] = {
      {"connection, kind 5 maps to 0", message_of({0x10, 0x02, 0x41, 0x04, 0x65, 0x1A, 0x40}),
       N{N::DeviceConnection{0x401A, 2, 0, true, false}}},
      {"connection, kind 9 stays", message_of({0x10, 0x02, 0x41, 0x04, 0x29, 0x1A, 0x40}),
       N{N::DeviceConnection{0x401A, 2, 9, true, true}}},
      {"connection, kind 14 is 0", message_of({0x10, 0x01, 0x41, 0x04, 0x0E, 0x00, 0x00}),
       N{N::DeviceConnection{0, 1, 0, false, true}}},
      {"discovering", message_of({0x10, 0xFF, 0x53, 0x00, 0x00, 0x00, 0x00}), N{N::DiscoveryStatus{true}}},
      {"discovery stopped", message_of({0x10, 0xFF, 0x53, 0x01, 0x00, 0x00, 0x00}), N{N::DiscoveryStatus{false}}},
      {"discovery from a slot", message_of({0x10, 0x01, 0x53, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
      {"discovered device",
       long_from({0x11, 0xFF, 0x4F, 0x34, 0x12, 0x00, 0x00, 0x02, 0x82, 0x40, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0, 0, 0x01}),
       N{N::DiscoveredDevice{0x1234, 2, 0x4082, addr, 1}}},
      {"discovered name", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x01, 0x05, 'M', 'X', ' ', 'K', 'y'}),
       N{N::DiscoveredName{1, "MX Ky"}}},
      {"thirteen-byte name",
       long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x01, 13, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm'}),
       N{N::DiscoveredName{1, "abcdefghijklm"}}},
      {"empty name", long_from({0x11, 0xFF, 0x4F, 0x02, 0x00, 0x01, 0x00}), N{N::DiscoveredName{2, ""}}},
      {"name too long", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x01, 14, 'a'}), std::nullopt},
      {"name not UTF-8", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x01, 0x02, 0xC3, 0x28}), std::nullopt},
      {"unknown discovery part", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x02}), std::nullopt},
      {"passkey", long_from({0x11, 0xFF, 0x4D, 0x00, '4', '2', 0, 0, 0, 0, 1, 2, 3, 4, 5, 6}),
       N{N::PasskeyRequest{"42", trailer}}},
      {"six-digit passkey", long_from({0x11, 0xFF, 0x4D, 0x00, '1', '2', '3', '4', '5', '6', 1, 2, 3, 4, 5, 6}),
       N{N::PasskeyRequest{"123456", trailer}}},
      {"passkey from a slot", long_from({0x11, 0x01, 0x4D, 0x00, '4', '2'}), std::nullopt},
      {"passkey not UTF-8", long_from({0x11, 0xFF, 0x4D, 0x00, 0xFF, '2'}), std::nullopt},
      {"passkey pressed", long_from({0x11, 0xFF, 0x4E, 0x02, 1, 2, 3, 4, 5, 6}), N{N::PasskeyPressed{trailer, 2}}},
      {"passkey pressed kind 4", long_from({0x11, 0xFF, 0x4E, 0x04}), N{N::PasskeyPressed{{}, 4}}},
      {"other sub-id", message_of({0x10, 0xFF, 0x40, 0x00, 0x00, 0x00, 0x00}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(N::decode(c.report), c.expected) << c.name;

  // The press kind is kept as the number received, and press_kind_is_other sorts it: 2 counts as
  // other and 4 does not.
  auto pressed = N::decode(long_from({0x11, 0xFF, 0x4E, 0x02}));
  ASSERT_TRUE(pressed.has_value());
  EXPECT_TRUE(std::get<N::PasskeyPressed>(pressed->value).press_kind_is_other());
  pressed = N::decode(long_from({0x11, 0xFF, 0x4E, 0x04}));
  EXPECT_FALSE(std::get<N::PasskeyPressed>(pressed->value).press_kind_is_other());
}

// What a pairing session reads (`read`) next to what the observation
// delivers (`decode`): the same fields, but only `decode` keeps to the
// receiver's own index and to valid names and passkeys.
TEST(ReceiverNotifications, ReadKeepsWhatThePairingSessionChecksItself) {
  const std::array<std::uint8_t, 6> addr{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  // A case holds the result of read once, and the flag tells whether decode must agree or give
  // nothing. This keeps the two decoders tied to the same expected fields.
  struct Case {
    const char* name;
    HidppMessage report;
    std::optional<ReceiverNotification> read;
    bool observed;                      // `decode` gives the same, else nothing
    std::optional<std::string> digits;  // of a passkey request
  };
  // In a lock report, byte 3 tells whether the lock is open and byte 4 holds the error, so 0x03
  // 0x05 is open with error 5. In a pairing report the slot is byte 11. A name that claims 0x20
  // bytes is read as the 13 that fit, with the last field set to mark it. A passkey ends at the
  // first zero or after six bytes, so the '7' in "1234567" lands in the trailer. The literal for
  // 0xFF and '2' is split because a hex escape would otherwise take in the digit after it.
  const Case cases[] = {
      {"lock open", message_of({0x10, 0xFF, 0x4A, 0x01, 0x00, 0x00, 0x00}), N{N::LockStatus{true, 0}}, true, {}},
      {"lock closed", message_of({0x10, 0xFF, 0x4A, 0x00, 0x00, 0x00, 0x00}), N{N::LockStatus{false, 0}}, true, {}},
      {"lock error", message_of({0x10, 0xFF, 0x4A, 0x03, 0x05, 0x00, 0x00}), N{N::LockStatus{true, 5}}, true, {}},
      {"lock from a slot", message_of({0x10, 0x02, 0x4A, 0x00, 0x05, 0x00, 0x00}), N{N::LockStatus{false, 5}}, false, {}},
      {"paired in slot 3", long_from({0x11, 0xFF, 0x54, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0x03}),
       N{N::PairingStatus{0x02, 0, 3}}, true, {}},
      {"pairing failed", long_from({0x11, 0xFF, 0x54, 0x01, 0x07}), N{N::PairingStatus{0x01, 7, 0}}, true, {}},
      {"discovery error", message_of({0x10, 0xFF, 0x53, 0x01, 0x02, 0x00, 0x00}), N{N::DiscoveryStatus{false, 2}}, true, {}},
      {"device part, kind 0xF5", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x00, 0x00, 0xF5, 0, 0, 0xA1, 0xA2, 0xA3,
                                            0xA4, 0xA5, 0xA6, 0, 0, 0x01}),
       N{N::DiscoveredDevice{1, 0, 0, addr, 1}}, true, {}},
      {"name from a slot", long_from({0x11, 0x01, 0x4F, 0x01, 0x00, 0x01, 0x01, 'K'}), N{N::DiscoveredName{1, "K"}},
       false, {}},
      {"name stated too long",
       long_from({0x11, 0xFF, 0x4F, 0x34, 0x12, 0x01, 0x20, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l',
                  'm'}),
       N{N::DiscoveredName{0x1234, "abcdefghijklm", true}}, false, {}},
      {"name not UTF-8", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x01, 0x02, 0xC3, 0x28}),
       N{N::DiscoveredName{1, "\xC3\x28"}}, false, {}},
      {"other discovery part", long_from({0x11, 0xFF, 0x4F, 0x01, 0x00, 0x02}), std::nullopt, true, {}},
      {"passkey to the first zero", long_from({0x11, 0xFF, 0x4D, 0x00, '1', '2', '3', 0, '9'}),
       N{N::PasskeyRequest{"123", {}}}, true, "123"},
      {"passkey of six at most", long_from({0x11, 0xFF, 0x4D, 0x00, '1', '2', '3', '4', '5', '6', '7'}),
       N{N::PasskeyRequest{"123456", {'7', 0, 0, 0, 0, 0}}}, true, "123456"},
      {"empty passkey", long_from({0x11, 0xFF, 0x4D, 0x00, 0x00, '1'}), N{N::PasskeyRequest{"", {}}}, true,
       std::nullopt},
      {"passkey with a letter", long_from({0x11, 0xFF, 0x4D, 0x00, '1', 'A'}), N{N::PasskeyRequest{"1A", {}}}, true,
       std::nullopt},
      {"passkey not UTF-8", long_from({0x11, 0xFF, 0x4D, 0x00, 0xFF, '2'}), N{N::PasskeyRequest{"\xFF" "2", {}}},
       false, std::nullopt},
      {"passkey from a slot", long_from({0x11, 0x03, 0x4D, 0x00, '4', '2'}), N{N::PasskeyRequest{"42", {}}}, false,
       "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = N::read(c.report);
    EXPECT_EQ(read, c.read);
    // When read itself gives nothing, both branches expect nothing, so the flag makes no
    // difference in such a case.
    EXPECT_EQ(N::decode(c.report), c.observed ? c.read : std::nullopt);
    // digits() is checked only for passkey requests. It gives nothing for an empty passkey or one
    // with a letter, though read accepts both, so a caller must be ready for a request without
    // digits.
    if (const auto* request = read ? std::get_if<N::PasskeyRequest>(&read->value) : nullptr) {
      EXPECT_EQ(request->digits(), c.digits);
    }
  }
}

// The type name must still appear, so that an empty text would not pass as a hidden passkey.
TEST(ReceiverNotifications, DebugTextHidesThePasskey) {
  const N n{N::PasskeyRequest{"123456", {}}};
  const std::string text = obs::debug(n);
  EXPECT_EQ(text.find("123456"), std::string::npos) << text;
  EXPECT_NE(text.find("PasskeyRequest"), std::string::npos);
}

TEST(ReceiverObservation, BoltDeliversDecodedNotificationsOfTheWholeChannel) {
  auto bolt = emu::Receiver::bolt();
  bolt->pair(2, emu::DeviceSpec{});
  Rig rig = rig_for(bolt, 0xC548);
  auto o = obs::observe_receiver_notifications(rig.channel);
  ASSERT_TRUE(o && o->bolt());
  // Subscribed before the reports are injected, so that none of them can arrive while there is no
  // queue to take it.
  auto rx = o->bolt()->subscribe();

  rig.node->inject(emu::short_report({0x10, 0xFF, 0x53, 0x00}));
  rig.node->inject(emu::short_report({0x10, 0x03, 0x53, 0x00}));  // pairing step from a slot: dropped
  rig.node->inject(emu::short_report({0x10, 0x02, 0x41, 0x04, 0x22, 0x82, 0x40}));
  // The report from slot 3 was injected between these two. Since the second event is the
  // connection, the dropped report is shown to be absent without waiting for a timeout.
  EXPECT_EQ(next_event(rx), (N{N::DiscoveryStatus{true}}));
  EXPECT_EQ(next_event(rx), (N{N::DeviceConnection{0x4082, 2, 2, true, true}}));
}

TEST(ReceiverObservation, UnifyingDeliversConnectionsOfAnyDeviceAndLength) {
  Rig rig = rig_for(std::make_shared<ScriptedModel>(), 0xC52B);
  auto o = obs::observe_receiver_notifications(rig.channel);
  ASSERT_TRUE(o && o->unifying());
  // Each subscriber has a queue of its own: what one reads is not taken from the other, and both
  // see the same events in the same order.
  auto a = o->unifying()->subscribe();
  auto b = o->unifying()->subscribe();
  rig.node->inject(emu::short_report({0x10, 0xFF, 0x4D, 0x00, '1'}));  // not a connection
  rig.node->inject(emu::short_report({0x10, 0x02, 0x41, 0x04, 0x21, 0x1A, 0x40}));
  rig.node->inject(emu::long_report({0x11, 0x05, 0x41, 0x00, 0x42, 0x01, 0x10}));
  for (auto* rx : {&a, &b}) {
    // The passkey report was injected first, so finding the connection at the front shows that it
    // was passed over. The long report carries its fields in the same places as the short one:
    // 0x42 is kind 2, not encrypted, with the link down.
    EXPECT_EQ(next_event(*rx), (ConnectionEvent{0x401A, 2, 1, true, true}));
    EXPECT_EQ(next_event(*rx), (ConnectionEvent{0x1001, 5, 2, false, false}));
  }
}

TEST(ReceiverObservation, AnsweredReportsAreNeverDelivered) {
  // A request answered by a report with sub-id 0x41.
  auto model = std::make_shared<ScriptedModel>([](std::span<const std::uint8_t>, std::vector<emu::Outgoing>& out) {
    out.push_back({emu::short_report({0x10, 0x01, 0x41, 0x04, 0x21, 0x1A, 0x40}), emu::Millis{0}});
  });
  // Both receiver kinds are run because their observations deliver different event types.
  for (std::uint16_t product : {std::uint16_t{0xC52B}, std::uint16_t{0xC548}}) {
    Rig rig = rig_for(model, product);
    auto o = obs::observe_receiver_notifications(rig.channel);
    ASSERT_TRUE(o.has_value());
    asio::io_context ctx;
    // The six bytes leave out the report id, so the first is the device index 0x01 and the second
    // the sub-id 0x81.
    const auto request = HidppMessage::make_short(std::array<std::uint8_t, 6>{0x01, 0x81, 0x00, 0, 0, 0});
    // The predicate goes by sub-id alone, so a report that looks like a connection is taken as the
    // answer to this request.
    auto reply = run(ctx, channel::HidppChannel::request(
                              rig.channel, request, [](const HidppMessage& m) { return m.sub_id() == 0x41; }, false));
    ASSERT_TRUE(reply.has_value());
    rig.node->inject(emu::short_report({0x10, 0x03, 0x41, 0x04, 0x21, 0x00, 0x00}));
    // An observation is of one kind, and the accessor of the other returns null. Unifying queues
    // hold ConnectionEvent directly, while Bolt queues hold a notification whose variant must be
    // opened first.
    if (auto* u = o->unifying()) {
      auto rx = u->subscribe();
      rig.node->inject(emu::short_report({0x10, 0x03, 0x41, 0x04, 0x21, 0x00, 0x00}));
      EXPECT_EQ(next_event(rx)->device_index, 3);
    } else {
      auto rx = o->bolt()->subscribe();
      rig.node->inject(emu::short_report({0x10, 0x03, 0x41, 0x04, 0x21, 0x00, 0x00}));
      EXPECT_EQ(std::get<N::DeviceConnection>(next_event(rx)->value).device_index, 3);
    }
  }
}

// The registration belongs to all copies together: events keep coming after the first copy is gone
// and stop only with the last.
TEST(ReceiverObservation, CopiesShareOneRegistration) {
  Rig rig = rig_for(std::make_shared<ScriptedModel>(), 0xC52B);
  auto o = obs::observe_receiver_notifications(rig.channel);
  ASSERT_TRUE(o.has_value());
  auto rx = o->unifying()->subscribe();
  // The copy must exist before the reset below, or the reset would end the registration. It sits
  // in a unique_ptr so that the test can choose when it is destroyed.
  auto copy = std::make_unique<obs::ReceiverObservation>(*o);
  o.reset();
  rig.node->inject(emu::short_report({0x10, 0x02, 0x41, 0x04, 0x21, 0x1A, 0x40}));
  EXPECT_TRUE(next_event(rx).has_value());
  copy.reset();
  // The last copy took the listener; the queue closes.
  EXPECT_FALSE(next_event(rx).has_value());
  // Closed tells a queue that has ended from one that is merely empty, which a missing event alone
  // would not show.
  EXPECT_EQ(rx.try_recv().error(), rt::TryRecvError::Closed);
}

// The capture starts before the rig is built, so messages from opening the channel are searched as
// well.
TEST(ReceiverObservation, PasskeyNeverReachesALog) {
  log::ScopedCapture cap;
  Rig rig = rig_for(std::make_shared<ScriptedModel>(), 0xC548);
  auto o = obs::observe_receiver_notifications(rig.channel);
  ASSERT_TRUE(o && o->bolt());
  auto rx = o->bolt()->subscribe();
  rig.node->inject(emu::long_report({0x11, 0xFF, 0x4D, 0x00, '9', '8', '7', '6', '5', '4'}));
  auto got = next_event(rx);
  ASSERT_TRUE(got.has_value());
  // The subscriber does get the passkey in full; only the logs must lack it.
  EXPECT_EQ(std::get<N::PasskeyRequest>(got->value).passkey, "987654");
  // Makes sure that the received report was logged at all. Without that message the searches below
  // would pass with nothing to search.
  ASSERT_FALSE(cap.find("raw report received").empty());
  // Message and fields are searched for the passkey in two forms: as text, and as the decimal byte
  // values a logged report would show. The first three bytes are enough to recognise the second
  // form.
  for (const auto& e : cap.events()) {
    EXPECT_EQ(e.message.find("987654"), std::string::npos);
    for (const auto& field : e.fields) {
      const std::string text = log::to_text(field.value);
      EXPECT_EQ(text.find("57, 56, 55"), std::string::npos) << e.message << ": " << text;  // '9' '8' '7'
      EXPECT_EQ(text.find("987654"), std::string::npos) << e.message << ": " << text;
    }
  }
}

}  // namespace
}  // namespace quillfen::hidpp::testing
