// Receiver registers: the Bolt and Unifying identities, the slot pages'
// values and the Unifying device-arrival trigger, against emulated receivers.
#include <gtest/gtest.h>

#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/feature/direct.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/unifying.hpp"

namespace quillfen::hidpp::testing {
namespace {

using receiver::bolt::BoltReceiver;
using receiver::unifying::UnifyingReceiver;

// Fills the rest with zeros. The list may hold at most sixteen bytes, because the copy does not
// check the array's end.
std::array<std::uint8_t, 16> value16(std::initializer_list<std::uint8_t> b) {
  std::array<std::uint8_t, 16> v{};
  std::copy(b.begin(), b.end(), v.begin());
  return v;
}

TEST(ReceiverIdentity, Texts) {
  using receiver::bolt::parse_unique_id;
  using receiver::unifying::format_receiver_uid;
  // The UID is bytes 1 to 4 in upper-case hex. The leading 0x03 and whatever follows byte 4 are
  // left out, and leading zeros are kept, as in "0FF09A5B".
  EXPECT_EQ(format_receiver_uid(value16({0x03, 0x12, 0xAB, 0x34, 0xCD, 0xEE, 0xFF})), "12AB34CD");
  EXPECT_EQ(format_receiver_uid(value16({0x03})), "00000000");
  EXPECT_EQ(format_receiver_uid(value16({0x03, 0x0F, 0xF0, 0x9A, 0x5B})), "0FF09A5B");

  auto text = parse_unique_id(value16({'A', 'B', 'C', '1'}));
  ASSERT_TRUE(text.has_value());
  // The id is the whole sixteen-byte value; trailing NULs are kept, so "ABC1" comes back with
  // twelve of them. A byte 0xFF can't occur in UTF-8 and fails the parse.
  EXPECT_EQ(text->size(), 16u);
  EXPECT_EQ(*text, std::string("ABC1") + std::string(12, '\0'));
  auto bad = parse_unique_id(value16({'A', 0xFF, 'C'}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), protocol::v10::Error::Kind::UnsupportedResponse);
}

// Both name pages store a length before the text. Bolt has it at byte 2 with text from byte 3,
// which leaves room for 13 characters; Unifying has it at byte 1 with text from byte 2, which
// leaves 14. A length of 0xFF must be cut to that room, not read past the value. A length of 4
// over "MX3SZ" gives "MX3S".
TEST(ReceiverSlotPages, Decode) {
  struct NameCase {
    const char* name;
    bool bolt;
    std::array<std::uint8_t, 16> value;
    // No value means that the name bytes are not valid text; an empty string is a valid name of
    // length zero.
    std::optional<std::string> expected;
  };
  const std::string long_name = "ABCDEFGHIJKLMNOP";
  std::array<std::uint8_t, 16> bolt_long = value16({0x61, 0x01, 0xFF});
  std::array<std::uint8_t, 16> unifying_long = value16({0x40, 0xFF});
  std::copy_n(long_name.begin(), 13, bolt_long.begin() + 3);
  std::copy_n(long_name.begin(), 14, unifying_long.begin() + 2);
  const NameCase names[] = {
      {"bolt", true, value16({0x61, 0x01, 0x04, 'M', 'X', '3', 'S', 'Z'}), "MX3S"},
      {"bolt empty", true, value16({0x61, 0x01, 0x00, 'M'}), ""},
      {"bolt cut at 13", true, bolt_long, long_name.substr(0, 13)},
      {"bolt not UTF-8", true, value16({0x61, 0x01, 0x02, 'M', 0xFF}), std::nullopt},
      {"unifying", false, value16({0x40, 0x03, 'K', '7', '8', '0'}), "K78"},
      {"unifying cut at 14", false, unifying_long, long_name.substr(0, 14)},
  };
  for (const auto& c : names) {
    const auto got =
        c.bolt ? receiver::bolt::parse_device_name(c.value) : receiver::unifying::parse_device_name(c.value);
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // Byte 1 holds the kind in its low half and a flag at 0x40 that is set when the link is down:
  // 0x42 is kind 2, offline. Bytes 4 to 7 are the unit id. 0x05 has the flag clear, so the link is
  // up, and its kind reads back as 0.
  const auto offline = receiver::bolt::parse_pairing_info(value16({0x51, 0x42, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(offline.kind, 2);
  EXPECT_FALSE(offline.link_established);
  EXPECT_EQ(offline.unit_id, (std::array<std::uint8_t, 4>{0xDE, 0xAD, 0xBE, 0xEF}));
  const auto unused_kind = receiver::bolt::parse_pairing_info(value16({0x52, 0x05}));
  EXPECT_EQ(unused_kind.kind, 0);
  EXPECT_TRUE(unused_kind.link_established);
}

// Keeps the emulated receiver next to the rig built on it, so a test can add faults to the model
// after the channel is open. The model is declared first because the rig's initializer reads it,
// the parameter having been moved from by then.
struct ReceiverRig {
  std::shared_ptr<emu::Receiver> model;
  Rig rig;
  asio::io_context ctx;
  ReceiverRig(std::shared_ptr<emu::Receiver> m, std::uint16_t product, channel::Timings timings = {})
      : model(std::move(m)), rig(make_rig(model, options(product, timings))) {}
  // Static, since it is called while the members are still being initialized.
  static RigOptions options(std::uint16_t product, channel::Timings timings) {
    RigOptions o;
    o.timings = timings;
    o.device.product_id = product;
    return o;
  }
  template <class T>
  T run(asio::awaitable<T> aw) {
    // Qualified because the member of the same name hides the free function.
    return testing::run(ctx, std::move(aw));
  }
};

TEST(BoltRegisters, UniqueId) {
  struct Case {
    std::string stored;
    std::optional<std::string> expected;
  };
  // The stored id is filled up with NULs to sixteen bytes, so "XY12" reads back with twelve of
  // them. The last literal is split in two because a hex escape would otherwise take the D as
  // another digit.
  const Case cases[] = {
      {"EMUBOLT000000001", "EMUBOLT000000001"},
      {"XY12", std::string("XY12") + std::string(12, '\0')},
      {"AB\xFF" "D", std::nullopt},
  };
  for (const auto& c : cases) {
    emu::ReceiverSpec spec;
    spec.unique_id = c.stored;
    ReceiverRig r(emu::Receiver::bolt(spec), 0xC548);
    // The temporary receiver object lives until the end of the full expression, and the coroutine
    // has finished by then.
    auto got = r.run(BoltReceiver(r.rig.channel).read_unique_id());
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << got.error().debug();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), protocol::v10::Error::Kind::UnsupportedResponse);
    }
  }
}

TEST(BoltRegisters, UniqueIdRequestAndErrors) {
  ReceiverRig r(emu::Receiver::bolt(), 0xC548);
  emu::Fault busy;
  busy.kind = emu::Fault::Kind::ErrorV10;
  // Byte 3 of the request is the register address, so the fault hits requests for register 0xFB.
  busy.match.byte3 = 0xFB;
  busy.code = emu::err10::kBusy;
  r.model->add_fault(busy);
  auto got = r.run(BoltReceiver(r.rig.channel).read_unique_id());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "RegisterAccess(Busy)");
  const auto sent = r.rig.node->received().back();
  // The long value is asked for with a short report: sub-id 0x83, the register, and parameters
  // that are all zero.
  EXPECT_EQ(sent, (emu::Report{0x10, 0xFF, 0x83, 0xFB, 0x00, 0x00, 0x00}));
}

TEST(UnifyingRegisters, ReceiverUid) {
  // A UID of all zeros is a value like any other and gives eight zeros, not an error.
  for (const auto& [uid, text] : {std::pair{std::array<std::uint8_t, 4>{0x12, 0xAB, 0x34, 0xCD}, "12AB34CD"},
                                  std::pair{std::array<std::uint8_t, 4>{0, 0, 0, 0}, "00000000"}}) {
    auto model = emu::Receiver::unifying();
    model->configure([&](emu::ReceiverSpec& s) { s.uid = uid; });
    ReceiverRig r(model, 0xC52B);
    auto got = r.run(UnifyingReceiver(r.rig.channel).read_receiver_uid());
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, text);
    // The first parameter, 0x03, selects the page within register 0xB5, and the reply has to
    // repeat it.
    EXPECT_EQ(r.rig.node->received().back(), (emu::Report{0x10, 0xFF, 0x83, 0xB5, 0x03, 0x00, 0x00}));
  }
}

TEST(UnifyingRegisters, ReceiverUidIgnoresAReplyForAnotherPage) {
  ReceiverRig r(emu::Receiver::unifying(), 0xC52B, short_timings());
  emu::Fault other_page;
  other_page.kind = emu::Fault::Kind::Replace;
  other_page.match.byte3 = 0xB5;
  // The page byte is 0x02 where the request asked for 0x03. The UID after it looks valid, so
  // without the page check the call would return data from the wrong page; instead it must time
  // out.
  other_page.reply = emu::long_report({0x11, 0, 0, 0, 0x02, 0x12, 0xAB, 0x34, 0xCD});
  r.model->add_fault(other_page);
  auto got = r.run(UnifyingReceiver(r.rig.channel).read_receiver_uid());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "Channel(Timeout)");
}

TEST(UnifyingRegisters, TriggerDeviceArrivalAnnouncesThePairedDevices) {
  auto model = emu::Receiver::unifying();
  auto mouse = emu::presets::mouse();
  // Different product ids let the two announcements be told apart below.
  mouse.product_id = 0x4082;
  auto keyboard = emu::presets::keyboard();
  keyboard.product_id = 0x408A;
  model->pair(1, mouse);
  // Paired but not connected; the announcement must still come, with its link reported as down.
  model->pair(3, keyboard, false);
  ReceiverRig r(model, 0xC52B);
  auto observation = channel::observation::observe_receiver_notifications(r.rig.channel);
  ASSERT_TRUE(observation && observation->unifying());
  // Subscribed before the trigger, so that announcements sent right after the write are not
  // missed.
  auto rx = observation->unifying()->subscribe();

  auto got = r.run(UnifyingReceiver(r.rig.channel).trigger_device_arrival());
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // Exactly the write the receiver expects.
  EXPECT_EQ(r.rig.node->received().back(), (emu::Report{0x10, 0xFF, 0x80, 0x02, 0x02, 0x00, 0x00}));

  // The announcements come in slot order, 1 and then 3; the empty slot 2 gives none.
  auto first = next_event(rx);
  auto second = next_event(rx);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->device_index, 1);
  EXPECT_EQ(first->wireless_product_id, 0x4082);
  EXPECT_TRUE(first->link_established);
  EXPECT_EQ(second->device_index, 3);
  EXPECT_EQ(second->wireless_product_id, 0x408A);
  EXPECT_FALSE(second->link_established);
}

TEST(UnifyingRegisters, TriggerDeviceArrivalRefused) {
  ReceiverRig r(emu::Receiver::unifying(), 0xC52B);
  emu::Fault refuse;
  refuse.kind = emu::Fault::Kind::ErrorV10;
  // Sub-id and register are matched together, so the fault hits short writes to register 0x02 and
  // not reads of it, which use 0x81.
  refuse.match.byte2 = 0x80;
  refuse.match.byte3 = 0x02;
  refuse.code = emu::err10::kRequestUnavailable;
  r.model->add_fault(refuse);
  auto got = r.run(UnifyingReceiver(r.rig.channel).trigger_device_arrival());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "RegisterAccess(RequestUnavailable)");
}

}  // namespace
}  // namespace quillfen::hidpp::testing
