/*
 * Runs the HID++ 1.0 register calls against a scripted peer or an emulated Bolt receiver and
 * checks two things: what the caller gets back and which bytes reached the node. The main test is
 * a table. For each row a fresh rig answers with the row's raw reports, perform awaits the chosen
 * call and flattens its result to text, and the text is compared. The later tests look at what the
 * table leaves out: the layout and log entry of a long write, two writes competing for one
 * register, and an emulated receiver that refuses a register.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hidpp/protocol/v10.hpp"
#include "kit/emulator/receiver.hpp"
#include "log/capture.hpp"
#include "hidpp/support.hpp"

namespace quillfen::hidpp::protocol::v10 {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;
using Bytes = std::vector<std::uint8_t>;

// Answers every request with these reports.
ScriptedModel::Script reply_with(std::vector<emu::Report> reports) {
  // The reports are captured by value, so the script stays valid after the caller's vector is
  // gone. The zero delay sends the reports without waiting, in list order.
  return [reports](std::span<const std::uint8_t>, std::vector<emu::Outgoing>& out) {
    for (const auto& r : reports) out.push_back({r, emu::Millis{0}});
  };
}

template <std::size_t N>
std::string hex(const std::array<std::uint8_t, N>& a) {
  std::string s;
  for (auto b : a) s += fmt::format("{:02x}", b);
  return s;
}

enum class Op { Read, Write, ReadLong, ReadLongUnchecked };

// One row of the table: the call to make, the raw reports the peer answers with, and what must
// come of it. An empty sent skips the check of the request bytes, which the rows about replies
// use.
struct V10Case {
  const char* what;
  Op op;
  std::uint8_t address;
  std::array<std::uint8_t, 3> params;
  std::vector<emu::Report> replies;
  Bytes sent;            // the request as written (report bytes)
  std::string expected;  // hex value, or "error: <debug>"
};

// Turns results of three shapes (three bytes, sixteen bytes, a whole message) into one string, so
// that a single table can hold them all. The case is taken by reference and must outlive the
// awaitable; the channel pointer is copied into the coroutine and keeps the channel alive.
asio::awaitable<std::string> perform(std::shared_ptr<channel::HidppChannel> ch, const V10Case& c) {
  auto err = [](Error e) { return "error: " + e.debug(); };
  switch (c.op) {
    case Op::Read: {
      auto r = co_await read_register(ch, 0xFF, c.address, c.params);
      co_return r ? hex(*r) : err(std::move(r.error()));
    }
    case Op::Write: {
      auto r = co_await write_register(ch, 0xFF, c.address, c.params);
      // The format applies to each joined byte, and the bytes start at the device index, without
      // the report id: the reply 10 FF 80 00 00 00 00 reads "ff8000000000".
      co_return r ? fmt::format("{:02x}", fmt::join(r->bytes(), "")) : err(std::move(r.error()));
    }
    case Op::ReadLong: {
      auto r = co_await read_long_register(ch, 0xFF, c.address, c.params);
      co_return r ? hex(*r) : err(std::move(r.error()));
    }
    case Op::ReadLongUnchecked: {
      auto r = co_await read_long_register_unchecked(ch, 0xFF, c.address, c.params);
      co_return r ? hex(*r) : err(std::move(r.error()));
    }
  }
  co_return "";
}

// Bytes left out of the head read back as zeros: a head ending in 03 12 AB gives the value 0312ab
// followed by thirteen zero bytes.
emu::Report long_reply(std::initializer_list<std::uint8_t> head) { return emu::long_report(head); }

TEST(V10Registers, RequestsRepliesAndErrorReports) {
  // An error report is 8F, then the sub-id and register it refuses, then the code. So 8F 81 02 07
  // ends a read (81) of register 02 with Busy, while 8F 80 02 07 names a write and leaves the read
  // to time out. Code 00 still counts as an error. A checked long read also compares the first
  // parameter, so a reply with 04 does not answer a request for 03.
  const std::vector<V10Case> cases = {
      {"short read", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0xFF, 0x81, 0x02, 0xAA, 0xBB, 0xCC}},
       {0x10, 0xFF, 0x81, 0x02, 0x00, 0x00, 0x00}, "aabbcc"},
      {"busy", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0xFF, 0x8F, 0x81, 0x02, 0x07, 0x00}}, {}, "error: RegisterAccess(Busy)"},
      {"code above the list", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0xFF, 0x8F, 0x81, 0x02, 0x0D, 0x00}}, {},
       "error: UnsupportedResponse"},
      {"code zero", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0xFF, 0x8F, 0x81, 0x02, 0x00, 0x00}}, {},
       "error: RegisterAccess(Success)"},
      {"error of a write to the same register", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0xFF, 0x8F, 0x80, 0x02, 0x07, 0x00}},
       {}, "error: Channel(Timeout)"},
      {"reply from another device index", Op::Read, 0x02, {0, 0, 0}, {{0x10, 0x01, 0x81, 0x02, 0xAA, 0xBB, 0xCC}}, {},
       "error: Channel(Timeout)"},
      {"short write", Op::Write, 0x00, {0x00, 0x09, 0x00}, {{0x10, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x00}},
       {0x10, 0xFF, 0x80, 0x00, 0x00, 0x09, 0x00}, "ff8000000000"},
      {"long read", Op::ReadLong, 0xB5, {0x03, 0, 0}, {long_reply({0x11, 0xFF, 0x83, 0xB5, 0x03, 0x12, 0xAB})},
       {0x10, 0xFF, 0x83, 0xB5, 0x03, 0x00, 0x00}, "0312ab00000000000000000000000000"},
      {"long read with another echo", Op::ReadLong, 0xB5, {0x03, 0, 0}, {long_reply({0x11, 0xFF, 0x83, 0xB5, 0x04})}, {},
       "error: Channel(Timeout)"},
      {"unchecked long read with another echo", Op::ReadLongUnchecked, 0xB5, {0x03, 0, 0},
       {long_reply({0x11, 0xFF, 0x83, 0xB5, 0x04, 0x01})}, {}, "04010000000000000000000000000000"},
      {"long read answered short", Op::ReadLong, 0xB5, {0x03, 0, 0}, {{0x10, 0xFF, 0x83, 0xB5, 0x03, 0x07, 0x08}}, {},
       "03070800000000000000000000000000"},
      {"long read error", Op::ReadLong, 0xB5, {0x03, 0, 0}, {{0x10, 0xFF, 0x8F, 0x83, 0xB5, 0x03, 0x00}}, {},
       "error: RegisterAccess(InvalidValue)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RigOptions options;
    // Several rows end in a timeout, so the waits are kept short.
    options.timings = short_timings();
    auto rig = make_rig(std::make_shared<ScriptedModel>(reply_with(c.replies)), options);
    EXPECT_EQ(run(io, perform(rig.channel, c)), c.expected) << c.what;
    if (!c.sent.empty()) {
      // Asserted before at(0), which throws when nothing was received.
      ASSERT_TRUE(rig.node->wait_received(1));
      EXPECT_EQ(rig.node->received().at(0), c.sent) << c.what;
    }
  }
}

TEST(V10Registers, LongWriteSendsSixteenDataBytes) {
  // Has to exist before the call, or the request's log record would be missed.
  log::ScopedCapture cap;
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(reply_with({{0x10, 0xFF, 0x82, 0xB5, 0x00, 0x00, 0x00}})));
  std::array<std::uint8_t, 16> data{};
  // Values 1 to 16 are all different, so a shifted, swapped or dropped byte shows up in the
  // comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  auto r = run(io, write_long_register(rig.channel, 0xFF, 0xB5, data));
  ASSERT_TRUE(r) << r.error().debug();
  const auto sent = rig.node->received().at(0);
  // Four header bytes (report id, device index, sub-id, register) and sixteen data bytes.
  ASSERT_EQ(sent.size(), 20u);
  EXPECT_EQ((Bytes(sent.begin(), sent.begin() + 4)), (Bytes{0x11, 0xFF, 0x82, 0xB5}));
  EXPECT_EQ((Bytes(sent.begin() + 4, sent.end())), Bytes(data.begin(), data.end()));
  // The request is logged under device index, sub-id and register address.
  const auto req = cap.find("hidpp request");
  ASSERT_EQ(req.size(), 1u);
  // Logged in decimal: 0x82 is 130, and the register 0xB5 is 181.
  EXPECT_EQ(log::to_text(*req[0].field("feat")), "130");
  EXPECT_EQ(log::to_text(*req[0].field("func")), "181");
}

TEST(V10Registers, SecondWriteOfARegisterIsHeldBackWhileTheFirstOccupiesIt) {
  Loop loop;
  RigOptions options;
  options.timings = short_timings();
  // Parked past the second write's whole time, however late it starts.
  options.timings.park_duration = 10s;
  auto rig = make_rig(std::make_shared<ScriptedModel>(), options);  // never answers
  auto first = loop.spawn(write_register(rig.channel, 0xFF, 0x02, {0x01, 0, 0}));
  // The first write must hold the register before the second starts; otherwise either one could go
  // out first.
  ASSERT_TRUE(rig.node->wait_received(1));
  auto second = loop.spawn(write_register(rig.channel, 0xFF, 0x02, {0x02, 0, 0}));
  auto other = loop.spawn(write_register(rig.channel, 0xFF, 0x03, {0x03, 0, 0}));  // another register runs at once
  ASSERT_TRUE(rig.node->wait_received(2));
  ASSERT_TRUE(ready(first));
  ASSERT_TRUE(ready(second));
  ASSERT_TRUE(ready(other));
  EXPECT_EQ(first.get().error().debug(), "Channel(Timeout)");
  // Its header stayed taken (in flight, then parked) for all of its time.
  EXPECT_EQ(second.get().error().debug(), "Channel(Timeout)");
  const auto got = rig.node->received();
  // Two reports for three writes: the second write to register 0x02 ran out of time without being
  // sent. Byte 3 of a report is the register address, which shows that the other register's write
  // did not have to wait.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][3], 0x02);
  EXPECT_EQ(got[1][3], 0x03);
}

TEST(V10Registers, AgainstTheEmulatedBoltReceiver) {
  asio::io_context io;
  auto receiver = emu::Receiver::bolt();
  auto rig = make_rig(receiver);
  // Register 0x02 (connection state) reads back; register 0xFF does not
  // exist and is refused with a HID++ 1.0 error.
  auto state = run(io, read_register(rig.channel, 0xFF, 0x02, {0, 0, 0}));
  ASSERT_TRUE(state) << state.error().debug();
  auto missing = run(io, read_register(rig.channel, 0xFF, 0xFE, {0, 0, 0}));
  ASSERT_FALSE(missing);
  // The kind alone is compared, so the test does not depend on the code the receiver refuses with.
  EXPECT_EQ(missing.error().kind(), Error::Kind::RegisterAccess);
}

}  // namespace
}  // namespace quillfen::hidpp::protocol::v10
