// Keyboard key capture over the real channel against an emulated keyboard:
// which keys are diverted, the events their presses give, the re-arm, and
// the restore on the way out.
#include <gtest/gtest.h>

#include "device/session/keyboard.hpp"
#include "device/session/session_bench.hpp"

namespace quillfen::device::testing {
namespace {

using core::binding::Cid;
using session::KeyboardKeyTable;
namespace kb = session::keyboard;

emu::DeviceSpec keyboard_spec(bool wireless_status = true) {
  emu::DeviceSpec s;
  s.kind = emu::DeviceKind::Keyboard;
  s.features = {{kReprog, 6, 0}};
  if (wireless_status) s.features.push_back({emu::feature::kWirelessDeviceStatus, 0, 0});
  s.controls = {
      {.cid = 0x00D1, .task = 0x00AE, .flags = emu::kDivertable},
      {.cid = 0x0101, .task = 0x0001, .flags = emu::kDivertable},
      {.cid = 0x0102, .task = 0x0002, .flags = 0x00},
      {.cid = 0x0102, .task = 0x0002, .flags = emu::kDivertable},  // listed again, divertable
      {.cid = 0x0103, .task = 0x0003, .flags = 0x00},
      {.cid = 0x0104, .task = 0x0004, .flags = emu::kDivertable},
  };
  return s;
}

constexpr std::uint32_t kKeyA = 0x00AA0011;
constexpr std::uint32_t kKeyB = 0x00BB0022;
constexpr std::uint32_t kKeyC = 0x00CC0033;

KeyboardKeyTable keys() {
  return {{Cid{0x00D1}, 0x1}, {Cid{0x0101}, kKeyA}, {Cid{0x0102}, kKeyB}, {Cid{0x0103}, 0x2}, {Cid{0x0104}, kKeyC}};
}

CaptureInput press(std::uint32_t key) { return kb::key_event(CaptureTag::ButtonPress, key); }
CaptureInput release(std::uint32_t key) { return kb::key_event(CaptureTag::ButtonRelease, key); }

struct KeyboardBench : SessionBench {
  explicit KeyboardBench(emu::DeviceSpec spec = keyboard_spec()) : SessionBench(std::move(spec)) {}
  using Result = std::expected<std::optional<session::capture_restore::PendingRestore>, kb::KeyboardFailure>;

  std::shared_ptr<Running<Result>> start(KeyboardKeyTable table = keys(), session::CaptureTimings timings = {}) {
    auto running = spawn(kb::run_capture(direct_route(), std::move(table), links(timings)));
    EXPECT_TRUE(wait([&] { return logs.count("keyboard key capture active") > 0 || running->done; }));
    return running;
  }
};

std::string field_text(const log::Event& e, std::string_view name) {
  for (const auto& f : e.fields)
    if (f.name == name) return std::get<std::string>(f.value);
  return {};
}

TEST(KeyboardSession, DivertsBoundKeysAndReportsTheirKeyValues) {
  KeyboardBench b;
  auto running = b.start();
  // Reserved keys stay native even when divertable; a key listed twice is
  // diverted through its divertable entry; a key with no such entry is not.
  EXPECT_EQ(b.device->diverted_controls(), (std::set<std::uint16_t>{0x0101, 0x0102, 0x0104}));
  const auto reserved = b.logs.find("reserved control requested as a keyboard key — left native", kb::kTarget);
  ASSERT_EQ(reserved.size(), 1u);
  EXPECT_EQ(field_text(reserved[0], "cid"), "0x00d1");
  const auto skipped = b.logs.find("bound key not divertable on this keyboard — left native", kb::kTarget);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(field_text(skipped[0], "cid"), "0x0103");
  // The divert write: id, 0x23, the saved remap, 0x00.
  const auto writes = b.sent(kReprog, 3);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(std::vector<std::uint8_t>(writes[0].begin(), writes[0].begin() + 6),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x23, 0x00, 0x00, 0x00}));

  b.device->press(0x0102);
  b.device->press(0x0101);  // both held: A (lower id) then nothing new for B
  b.device->release(0x0102);
  b.device->press(0x0103);  // not diverted: nothing
  b.device->release(0x0101);
  EXPECT_EQ(b.next_inputs(4), (std::vector{press(kKeyB), press(kKeyA), release(kKeyB), release(kKeyA)}));
  // The key value spans bits 16-47.
  EXPECT_EQ(press(kKeyA).control(), 0x0011);
  EXPECT_EQ(press(kKeyA).value(), 0x00AAu);

  auto result = b.finish(running);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
  EXPECT_EQ(b.logs.count("capture stopped", session::capture::kTarget), 1u);
}

TEST(KeyboardSession, TwoKeysInOneNotificationComeInControlIdOrder) {
  KeyboardBench b;
  auto running = b.start();
  b.device->press_controls({0x0104, 0x0101});
  b.device->press_controls({0x0104, 0x0101});  // the same again: nothing
  b.device->press_controls({0x0104});
  EXPECT_EQ(b.next_inputs(3), (std::vector{press(kKeyA), press(kKeyC), release(kKeyA)}));
  b.finish(running);
}

TEST(KeyboardSession, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(KeyboardBench&)> arrange;
    session::CaptureError error;
  };
  const Case cases[] = {
      {"no channel serves the route", [](KeyboardBench& b) { b.cache.remove_node(b.served.info.id); },
       session::CaptureError::DeviceNotFound{}},
      {"device I/O suspended", [](KeyboardBench& b) { b.gate.first.set_suspended(true); },
       session::CaptureError::Hid{hid::transport::Error::message("host device I/O is suspended")}},
  };
  for (const auto& c : cases) {
    KeyboardBench b;
    c.arrange(b);
    auto running = b.start();
    ASSERT_TRUE(running->done) << c.what;
    ASSERT_FALSE(*running->result) << c.what;
    EXPECT_EQ(running->result->error().error, c.error) << c.what;
    EXPECT_TRUE(b.device->requests().empty()) << c.what;
  }

  auto spec = keyboard_spec();
  spec.features = {};
  KeyboardBench none(spec);
  auto running = none.start();
  ASSERT_TRUE(running->done);
  ASSERT_FALSE(*running->result);
  EXPECT_EQ(running->result->error().error.to_string(), "HID++ protocol error: keyboard exposes no 0x1b04 reprog controls");
}

TEST(KeyboardSession, AFailedDivertRestoresTheKeysHandledSoFar) {
  auto spec = keyboard_spec();
  spec.controls.push_back({.cid = 0x0204, .task = 0x0005, .flags = emu::kDivertable});
  KeyboardBench b(spec);
  // The third key's write, the only one whose id starts with 0x02, fails.
  emu::Fault f;
  f.kind = emu::Fault::Kind::RefuseV20;
  f.match = b.device->match(kReprog, 3, 0x02);
  f.code = emu::err20::kHwError;
  b.device->add_fault(f);
  auto running = b.start({{Cid{0x0101}, kKeyA}, {Cid{0x0102}, kKeyB}, {Cid{0x0204}, kKeyC}});
  ASSERT_TRUE(b.wait([&] { return running->done; }));
  ASSERT_FALSE(*running->result);
  EXPECT_EQ(running->result->error().error.tag(), 3u);
  EXPECT_FALSE(running->result->error().pending.has_value());
  // Three diverts, then the three keys written back, the failed one too.
  const auto writes = b.sent(kReprog, 3);
  ASSERT_EQ(writes.size(), 6u);
  for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(writes[i][2], 0x22) << i;
  EXPECT_TRUE(b.device->diverted_controls().empty());
  EXPECT_EQ(b.logs.count("keyboard key capture active"), 0u);
}

// A diverted key reports only to HID++: a press while a later arming request
// still waits for its reply must reach the session.
TEST(KeyboardSession, APressWhileArmingWaitsForAReplyIsDelivered) {
  struct Case {
    const char* what;
    std::uint8_t function;  // of the second key's request whose reply is late
  };
  const Case cases[] = {
      {"its reporting read", 2},
      {"its divert write", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spec = keyboard_spec();
    spec.controls.push_back({.cid = 0x0204, .task = 0x0005, .flags = emu::kDivertable});
    KeyboardBench b(spec);
    // The second key is the only one whose id starts with 0x02.
    emu::Fault f;
    f.kind = emu::Fault::Kind::Delay;
    f.match = b.device->match(kReprog, c.function, 0x02);
    f.delay = 800ms;
    b.device->add_fault(f);
    const auto index = b.index(kReprog);
    auto running = b.spawn(kb::run_capture(direct_route(), {{Cid{0x0101}, kKeyA}, {Cid{0x0204}, kKeyC}}, b.links()));
    // The keyboard has the late request; the first key is diverted.
    ASSERT_TRUE(b.wait([&] {
      for (const auto& r : b.device->requests())
        if (r.size() > 4 && r[2] == index && (r[3] >> 4) == c.function && r[4] == 0x02) return true;
      return false;
    }));
    ASSERT_TRUE(b.device->diverted_controls().contains(0x0101));
    b.device->press(0x0101);
    b.device->release(0x0101);
    EXPECT_EQ(b.next_inputs(2), (std::vector{press(kKeyA), release(kKeyA)}));
    EXPECT_EQ(b.device->native_inputs().size(), 0u);
    ASSERT_TRUE(b.logged("keyboard key capture active"));
    b.finish(running);
  }
}

// A new key table is applied by difference: only the added key is read and
// diverted and only the dropped one given back; a key both tables bind is
// never written, keeps reporting (with its new value), and the end restores
// what is diverted then.
TEST(KeyboardSession, ANewKeyTableWritesOnlyWhatItAddsAndDrops) {
  constexpr std::uint32_t kKeyB2 = 0x00BB0099;
  KeyboardBench b;
  const KeyboardKeyTable first{{Cid{0x0101}, kKeyA}, {Cid{0x0102}, kKeyB}};
  auto [tables_tx, tables_rx] = rt::watch<KeyboardKeyTable>(first);
  auto running = b.spawn(kb::run_capture(direct_route(), first, b.links(), std::move(tables_rx)));
  ASSERT_TRUE(b.logged("keyboard key capture active"));
  b.device->clear_requests();

  tables_tx.send(KeyboardKeyTable{{Cid{0x0102}, kKeyB2}, {Cid{0x0104}, kKeyC}});
  ASSERT_TRUE(b.logged("keyboard key table changed"));
  ASSERT_TRUE(b.wait([&] { return b.device->diverted_controls() == std::set<std::uint16_t>{0x0102, 0x0104}; }));
  // Nothing else is asked: no feature lookup, no control table.
  const auto requests = b.device->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto writes = b.sent(kReprog, 3);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(std::vector<std::uint8_t>(writes[0].begin(), writes[0].begin() + 3),
            (std::vector<std::uint8_t>{0x01, 0x01, 0x22}));  // 0x0101 given back
  EXPECT_EQ(std::vector<std::uint8_t>(writes[1].begin(), writes[1].begin() + 3),
            (std::vector<std::uint8_t>{0x01, 0x04, 0x23}));  // 0x0104 diverted
  const auto reads = b.sent(kReprog, 2);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0][1], 0x04);

  // With no more tables to come the session runs on as it is.
  { const auto gone = std::move(tables_tx); }
  b.device->press_controls({0x0101, 0x0102, 0x0104});
  b.device->press_controls({});
  EXPECT_EQ(b.next_inputs(4), (std::vector{press(kKeyB2), press(kKeyC), release(kKeyB2), release(kKeyC)}));

  b.device->clear_requests();
  auto result = b.finish(running);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
  // The end gives back the two keys the session then held, once each.
  EXPECT_EQ(b.sent(kReprog, 3).size(), 2u);
}

TEST(KeyboardSession, AReconnectionReDivertsTheSavedKeys) {
  KeyboardBench b;
  session::CaptureTimings t;
  t.rearm_pause = 10ms;
  auto running = b.start(keys(), t);
  b.device->press(0x0101);
  EXPECT_EQ(b.next_input(), press(kKeyA));
  b.device->reconnect();
  ASSERT_TRUE(b.logged("device reconnected — re-arming capture"));
  ASSERT_TRUE(b.wait([&] { return b.device->diverted_controls().size() == 3; }));
  // The held set is kept: the next notification releases.
  b.device->release(0x0101);
  EXPECT_EQ(b.next_input(), release(kKeyA));
  b.finish(running);
}

TEST(KeyboardSession, WithNothingToDivertItStillRunsAndWithoutWirelessStatusNeverReArms) {
  KeyboardBench b(keyboard_spec(false));
  auto running = b.start({{Cid{0x00D1}, 1}, {Cid{0x0103}, 2}});
  const auto started = b.logs.find("keyboard key capture active", kb::kTarget);
  ASSERT_EQ(started.size(), 1u);
  for (const auto& f : started[0].fields) {
    if (f.name == "keys") {
      EXPECT_EQ(std::get<std::uint64_t>(f.value), 0u);
    }
    if (f.name == "wake_rearm") {
      EXPECT_FALSE(std::get<bool>(f.value));
    }
  }
  auto result = b.finish(running);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->has_value());
}

}  // namespace
}  // namespace quillfen::device::testing
