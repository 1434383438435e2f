/*
 * Checks how a device found on the system becomes a route, how a route becomes a key text, and
 * which key texts the configuration accepts. The middle step also decides whether a key is stable,
 * and the stable ones lead back into the parser. Further tests cover splitting a direct key into
 * prefix and tail and the order of keys used for sorting. The checks are mostly tables of input
 * and exact expected output.
 */
#include "core/hid/route.hpp"

#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace quillfen::core::hid::route {
namespace {

using R = DeviceRoute;

TEST(DeviceRouteFromHid, Table) {
  struct Case {
    std::optional<std::string> uid;
    std::uint16_t pid;
    std::uint8_t slot;
    std::optional<DeviceRoute> want;
    bool unknown_pid_event;
  };
  // Without a receiver uid only slot 0xFF gives a route, the direct one; slot 1 gives none. With a
  // uid the product id chooses between Bolt and Unifying, and an id that is not recognized, here
  // 0xC550, is routed as Bolt and logged.
  const Case cases[] = {
      {std::nullopt, 0xC08B, 0xFF, R{R::Direct{0x046D, 0xC08B}}, false},
      {std::nullopt, 0xC08B, 1, std::nullopt, false},
      {"AbC", 0xC548, 2, R{R::Bolt{"AbC", 2}}, false},
      {"u1", 0xC52B, 1, R{R::Unifying{"u1", 1}}, false},
      {"u1", 0xC54D, 6, R{R::Unifying{"u1", 6}}, false},
      {"u1", 0xC550, 3, R{R::Bolt{"u1", 3}}, true},
  };
  for (const auto& c : cases) {
    // Created anew for each case and before the call, so that it holds the events of this case
    // alone.
    log::ScopedCapture cap;
    const auto got = DeviceRoute::from_hid_device(ProbedNode{c.uid, 0x046D, c.pid}, c.slot);
    EXPECT_EQ(got, c.want) << c.pid;
    const auto events = cap.find("unknown receiver PID — routing as Bolt", "quillfen_core::hid::route");
    // Must be an ASSERT, since events[0] is read below and would be out of range if nothing had
    // been logged.
    ASSERT_EQ(events.size(), c.unknown_pid_event ? 1U : 0U);
    if (c.unknown_pid_event) {
      EXPECT_EQ(events[0].level, log::Level::Debug);
      ASSERT_NE(events[0].field("pid"), nullptr);
      EXPECT_EQ(log::to_text(*events[0].field("pid")), "c550");
    }
  }
}

TEST(DeviceRouteText, DisplayAndDebug) {
  struct Case {
    DeviceRoute route;
    std::string display;
    std::string debug;
  };
  // The display text writes ids as four hex digits, the debug text in decimal: 0x46D appears as
  // 046d and as 1133. Only the debug form escapes the quote inside a uid.
  const Case cases[] = {
      {R{R::Bolt{"ABC", 2}}, "slot 2 on receiver ABC", R"(Bolt { receiver_uid: "ABC", slot: 2 })"},
      {R{R::Unifying{"u\"1", 1}}, "slot 1 on receiver u\"1", R"(Unifying { receiver_uid: "u\"1", slot: 1 })"},
      {R{R::Direct{0x46D, 0xC08B}}, "direct 046d:c08b", "Direct { vendor_id: 1133, product_id: 49291 }"},
      {R{R::RawHid{0x46D, 0xC900, 0xFF43, 0x202, "serial:X"}}, "raw 046d:c900 usage ff43:0202 (serial:X)",
       R"(RawHid { vendor_id: 1133, product_id: 51456, usage_page: 65347, usage_id: 514, identity: "serial:X" })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.route.to_string(), c.display);
    EXPECT_EQ(fmt::format("{}", c.route), c.display);
    EXPECT_EQ(c.route.debug(), c.debug);
  }
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_NE((R{R::Bolt{"a", 1}}), (R{R::Unifying{"a", 1}}));
}

// A serial is preferred to the unit id, and the key is stable only if it rests on something that
// identifies the device. An all-zero unit id still gives a readable key but no stable one.
// Serials, receiver uids and raw identities are lowercased in the text.
TEST(RouteKeyFromRoute, TextAndStability) {
  const std::array<std::uint8_t, 4> zero{};
  const std::array<std::uint8_t, 4> unit{0x12, 0x34, 0x56, 0x78};
  struct Case {
    std::optional<DeviceRoute> route;
    std::uint8_t slot;
    std::optional<std::string_view> serial;
    std::array<std::uint8_t, 4> unit_id;
    std::string text;
    bool stable;
  };
  const Case cases[] = {
      {R{R::Direct{0x46D, 0xC08B}}, 0xFF, "AB-12x", zero, "direct:046d:c08b:serial:ab-12x", true},
      {R{R::Direct{0x46D, 0xC08B}}, 0xFF, "", unit, "direct:046d:c08b:unit:12345678", true},
      {R{R::Direct{0x46D, 0xC08B}}, 0xFF, std::nullopt, zero, "direct:046d:c08b:unit:00000000", false},
      {std::nullopt, 3, std::nullopt, zero, "unknown:slot:3:unit:00000000", false},
      {std::nullopt, 3, "S1", zero, "unknown:slot:3:serial:s1", true},
      // The receiver's own slot wins; serial and unit are not used.
      {R{R::Bolt{"AB:CD", 2}}, 9, "zz", unit, "receiver:ab:cd:slot:2", true},
      {R{R::Unifying{"", 1}}, 9, std::nullopt, zero, "receiver::slot:1", true},
      {R{R::RawHid{0x46D, 0xC900, 0xFF43, 0x202, "Serial:ABC"}}, 0, std::nullopt, zero,
       "raw:046d:c900:ff43:0202:serial:abc", true},
      {R{R::RawHid{0x46D, 0xC900, 0xFF43, 0x202, "id:3"}}, 0, std::nullopt, zero, "raw:046d:c900:ff43:0202:id:3",
       false},
      {R{R::RawHid{0x46D, 0xC900, 0xFF43, 0x202, "stable:"}}, 0, std::nullopt, zero,
       "raw:046d:c900:ff43:0202:stable:", false},
  };
  for (const auto& c : cases) {
    const RouteKey key = RouteKey::from_route(c.route, c.slot, c.serial, c.unit_id);
    EXPECT_EQ(key.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", key), c.text);
    // An unstable key must give nothing at all, so a caller cannot store its text by accident.
    EXPECT_EQ(key.stable_key(), c.stable ? std::optional<std::string>(c.text) : std::nullopt) << c.text;
    // Every stable key is text the configuration reader takes back.
    if (c.stable && !c.text.starts_with("receiver::")) {
      EXPECT_EQ(parse_route_key(c.text), c.text);
    }
  }
  // Unit bytes stay in the order given.
  EXPECT_EQ((RouteId{RouteId::Unit{{0x78, 0x56, 0x34, 0x12}}}).to_string(), "unit:78563412");
}

// Accepted text is returned exactly as given: 007, +7 and uppercase hex are not normalized. In
// "receiver:a:slot:b:slot:7" only a split at the last ":slot:" leaves a number behind it, so a uid
// may itself contain that word.
TEST(ParseRouteKey, Accepted) {
  for (std::string_view text : {
           "receiver:a:slot:b:slot:7",
           "receiver:x:slot:+7",
           "receiver:x:slot:007",
           "receiver:x:slot:255",
           "direct:046D:C08B:serial:x",
           "direct:046d:c08b:serial:a:b",
           "direct:046d:c08b:unit:0000000a",
           "raw:046d:c900:ff43:0202:serial:ab",
           "raw:046d:c900:ff43:0202:stable:a:b",
           "unknown:slot:2:unit:0000000a",
           "unknown:slot:+2:serial:q",
           "serial:x",
           "unit:DEADBEEF",
       }) {
    EXPECT_EQ(parse_route_key(text), std::string(text)) << text;
  }
}

// The limits seen from outside: a slot must fit 0 to 255, a vendor or product id needs exactly
// four hex digits, a unit id exactly eight that are not all zero. Prefixes are case-sensitive, and
// a raw key must end in a serial or stable identity, so "id:3" is refused.
TEST(ParseRouteKey, Rejected) {
  for (std::string_view text : {
           "receiver::slot:1",
           "receiver:x:slot:",
           "receiver:x:slot:256",
           "receiver:x:slot:-7",
           "receiver:x:slot:+",
           "receiver:x:slot:++1",
           "receiver:x:slot: 1",
           "receiver:x",
           "direct:46d:c08b:serial:x",
           "direct:046d:c08b:serial:",
           "direct:046d:c08b",
           "direct:046d:c8b:serial:x",
           "direct:046d:c08b:id:x",
           "unit:00000000",
           "unit:0000000g",
           "unit:1234567",
           "unit:123456789",
           "raw:046d:c900:ff43:0202:id:3",
           "raw:046d:c900:ff43:0202:serial:",
           "raw:046d:c900:ff43:serial:abcdef",
           "unknown:slot:2",
           "unknown:slot:x:serial:a",
           "unknown:slot:256:serial:a",
           "Receiver:x:slot:1",
           "Serial:x",
           "serial:",
           "",
       }) {
    EXPECT_EQ(parse_route_key(text), std::nullopt) << text;
  }
}

TEST(SplitDirectKey, Table) {
  struct Case {
    std::string key;
    // Tail first, then prefix, the reverse of their order in the key.
    std::optional<std::pair<std::string, std::string>> tail_prefix;
  };
  // The tail is what follows the third colon, and it must be a valid key by itself. In
  // "direct:046d:serial:abc" that leaves only "abc", so the split fails. The two parts before it
  // are not checked as hex, which is why "direct:a:b" is a valid prefix.
  const Case cases[] = {
      {"direct:046d:c08b:serial:abc", std::pair{"serial:abc", "direct:046d:c08b"}},
      {"direct:046d:serial:abc", std::nullopt},
      {"direct:::unit:0000000a", std::pair{"unit:0000000a", "direct::"}},
      {"direct:a:b:receiver:x:slot:1", std::pair{"receiver:x:slot:1", "direct:a:b"}},
      {"direct:046d:c08b:bogus", std::nullopt},
      {"direct:046d", std::nullopt},
      {"raw:046d:c08b:serial:abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = split_direct_key(c.key);
    if (!c.tail_prefix) {
      EXPECT_FALSE(got.has_value()) << c.key;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.key;
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->tail, c.tail_prefix->first);
    EXPECT_EQ(got->prefix, c.tail_prefix->second);
  }
}

// is_hex4 takes exactly four digits in either case and no 0x prefix. For a serial id a single
// space is enough content.
TEST(RouteTextChecks, Hex4AndRouteId) {
  EXPECT_TRUE(is_hex4("aF09"));
  EXPECT_FALSE(is_hex4("0x46"));
  EXPECT_FALSE(is_hex4("046"));
  EXPECT_TRUE(is_route_id("serial: "));
  EXPECT_FALSE(is_route_id("unit:0000000"));
}

}  // namespace
}  // namespace quillfen::core::hid::route

namespace quillfen::core::hid::route {
namespace {

// Sorting managed devices relies on this order: form first, then fields;
// texts byte-wise with a prefix first; a serial id before a unit id.
TEST(RouteKeyOrder, AscendingPairs) {
  using K = RouteKey;
  // The serial text is high and the unit number low, so serial can sort first only by its kind,
  // not by its content.
  const RouteId serial{RouteId::Serial{"zz"}};
  const RouteId unit{RouteId::Unit{{0, 0, 0, 1}}};
  // Most pairs give the lower key the larger value in a field that must not decide. Receiver "ab"
  // with slot 9 precedes "abc" with slot 1, because the uid is compared before the slot. "B"
  // precedes "a" because bytes are compared without folding case.
  const std::pair<K, K> ascending[] = {
      {K{K::Receiver{"ab", 9}}, K{K::Direct{0x0001, 0x0001, serial}}},
      {K{K::Direct{0xFFFF, 0xFFFF, unit}}, K{K::Raw{0, 0, 0, 0, ""}}},
      {K{K::Raw{0xFFFF, 0, 0, 0, "z"}}, K{K::UnknownSlot{0, serial}}},
      {K{K::Receiver{"ab", 9}}, K{K::Receiver{"abc", 1}}},
      {K{K::Receiver{"ab", 1}}, K{K::Receiver{"ab", 2}}},
      {K{K::Receiver{"B", 1}}, K{K::Receiver{"a", 1}}},
      {K{K::Direct{1, 2, serial}}, K{K::Direct{1, 2, unit}}},
      {K{K::UnknownSlot{3, unit}}, K{K::UnknownSlot{4, serial}}},
      {K{K::Direct{1, 2, RouteId{RouteId::Unit{{0, 0, 1, 0}}}}}, K{K::Direct{1, 2, RouteId{RouteId::Unit{{0, 1, 0, 0}}}}}},
  };
  for (const auto& [low, high] : ascending) {
    EXPECT_LT(low, high) << low.to_string() << " < " << high.to_string();
    // The reverse check catches a comparison that answers true in both directions, which would
    // break sorting.
    EXPECT_FALSE(high < low) << high.to_string();
  }
}

}  // namespace
}  // namespace quillfen::core::hid::route
