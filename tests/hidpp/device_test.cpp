/*
 * Checks what opening a device makes of the answer to its ping probe: a protocol version, or an
 * error that tells an old device, an empty slot and a missing answer apart. The scripted tests
 * build the answer from a byte template whose placeholders are filled in from the probe, so a
 * reply can match the probe or miss it by one byte. The last test makes the same call against
 * emulated devices, attached directly at index 0xFF or paired to a receiver slot.
 */
#include <gtest/gtest.h>

#include "hidpp/device.hpp"
#include "kit/emulator/hidpp_device.hpp"
#include "kit/emulator/receiver.hpp"
#include "support.hpp"

namespace quillfen::hidpp::device {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;

// Negative, so a placeholder can't equal a real report byte from 0x00 to 0xFF; the templates hold
// int for the same reason.
constexpr int SW = -1;    // the probe's function and software id byte
constexpr int PING = -2;  // the probe's ping byte
constexpr int OTHER = -3;  // another ping byte than the probe's

// Answers the open probe with one report: its head (report bytes) with the
// placeholders above filled in from the probe.
ScriptedModel::Script answer_probe(std::vector<int> head, bool long_reply) {
  return [=](std::span<const std::uint8_t> req, std::vector<emu::Outgoing>& out) {
    emu::Report r(long_reply ? 20 : 7, 0);
    // Bytes past the template stay 0. The template must fit the 7 or 20 byte report, and the probe
    // needs at least 7 bytes because req[6] may be read.
    for (std::size_t i = 0; i < head.size(); ++i) {
      // Flipping the top bit makes OTHER differ from the probe's ping whatever its value, so 0x01
      // becomes 0x81.
      r[i] = head[i] == SW     ? req[3]
             : head[i] == PING  ? req[6]
             : head[i] == OTHER ? static_cast<std::uint8_t>(req[6] ^ 0x80)
                                : static_cast<std::uint8_t>(head[i]);
    }
    out.push_back({r, emu::Millis{0}});
  };
}

TEST(DeviceOpen, TellsHidpp20FromHidpp10AndFromAnEmptySlot) {
  struct Case {
    const char* what;
    ScriptedModel::Script script;
    std::string expected;  // "version a.b" or the error's debug text
  };
  // A short 0x8F report carries the probe's function byte in byte 4 and the error code in byte 5,
  // and that code picks the error: 0x01 or 0x09 here. The same error in a long report, a 0xFF
  // error report or a wrong ping byte isn't taken as the answer, so the open runs into its
  // timeout.
  const std::vector<Case> cases = {
      {"HID++ 2.0, version 4.2", answer_probe({0x11, 0x02, 0x00, SW, 0x04, 0x02, PING}, true), "version 4.2"},
      {"another reader's ping answer", answer_probe({0x11, 0x02, 0x00, SW, 0x04, 0x02, OTHER}, true),
       "Channel(Timeout)"},
      {"HID++ 1.0: invalid sub-id", answer_probe({0x10, 0x02, 0x8F, 0x00, SW, 0x01, 0x00}, false),
       "UnsupportedProtocolVersion"},
      {"unknown device", answer_probe({0x10, 0x02, 0x8F, 0x00, SW, 0x09, 0x00}, false), "DeviceNotFound"},
      {"HID++ 1.0 error as a long report", answer_probe({0x11, 0x02, 0x8F, 0x00, SW, 0x01, 0x00}, true),
       "Channel(Timeout)"},
      {"HID++ 2.0 error report", answer_probe({0x11, 0x02, 0xFF, 0x00, SW, 0x08}, true), "Channel(Timeout)"},
      {"silent slot", {}, "Channel(Timeout)"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    RigOptions options;
    // Four of the seven cases wait for the full timeout, so its length sets the running time.
    options.timings = short_timings();
    auto rig = make_rig(std::make_shared<ScriptedModel>(c.script), options);
    auto opened = run(io, Device::open(rig.channel, 0x02));
    const std::string got = opened ? "version " + std::to_string(opened->protocol_version()->first) + "." +
                                         std::to_string(opened->protocol_version()->second)
                                   : opened.error().debug();
    EXPECT_EQ(got, c.expected) << c.what;
    const auto sent = rig.node->received();
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent[0].size(), 7u);
    // 0x12 is function 1 in the high nibble and software id 2 in the low one. The ping byte is
    // left out here and checked on its own.
    EXPECT_EQ(emu::Report(sent[0].begin(), sent[0].begin() + 6), (emu::Report{0x10, 0x02, 0x00, 0x12, 0x00, 0x00}))
        << c.what;
    EXPECT_NE(sent[0][6], 0) << c.what;  // the ping byte the answer must echo
    if (opened) {
      EXPECT_EQ(opened->feature_count(), 1u);
      EXPECT_EQ(opened->root()->handle.feature_index, 0);
      EXPECT_EQ(opened->root()->handle.device_index, 0x02);
      EXPECT_EQ(opened->device_index(), 0x02);
      EXPECT_EQ(opened->feature<feature::root::Root>(), opened->root());
    }
  }
}

TEST(DeviceOpen, UsesTheChannelsSoftwareId) {
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_probe({0x11, 0xFF, 0x00, SW, 0x04, 0x05, PING}, true)));
  // Must come before the open, because the probe takes its software id from the channel. Function
  // 1 with id 0x0B gives the byte 0x1B expected below.
  rig.channel->set_software_id_mode(channel::SoftwareIdMode::leased(0x0B, channel::LeaseGuard(0)));
  auto opened = run(io, Device::open(rig.channel, 0xFF));
  ASSERT_TRUE(opened) << opened.error().debug();
  EXPECT_EQ(rig.node->received().at(0)[3], 0x1B);
}

TEST(DeviceOpen, AgainstEmulatedDevices) {
  asio::io_context io;
  {
    auto rig = make_rig(emu::HidppDevice::direct(emu::DeviceSpec{}));
    auto opened = run(io, Device::open(rig.channel, 0xFF));
    ASSERT_TRUE(opened) << opened.error().debug();
    EXPECT_EQ(opened->protocol_version(), (std::pair<std::uint8_t, std::uint8_t>{4, 5}));
  }
  {
    emu::DeviceSpec old;
    old.protocol_major = 1;
    old.protocol_minor = 0;
    auto rig = make_rig(emu::HidppDevice::direct(old));
    auto opened = run(io, Device::open(rig.channel, 0xFF));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().debug(), "UnsupportedProtocolVersion");
  }
  {
    // A paired device behind a Bolt receiver, and an empty slot that the
    // receiver answers with "unknown device".
    emu::ReceiverSpec spec;
    // 0x08 is UnknownDevice among the HID++ 1.0 codes. The scripted case above sends 0x09, and
    // both codes must end as DeviceNotFound.
    spec.empty_slot_error = 0x08;
    auto receiver = emu::Receiver::bolt(spec);
    receiver->pair(2, emu::DeviceSpec{});
    auto rig = make_rig(receiver);
    auto paired = run(io, Device::open(rig.channel, 0x02));
    ASSERT_TRUE(paired) << paired.error().debug();
    EXPECT_EQ(paired->device_index(), 0x02);
    auto empty = run(io, Device::open(rig.channel, 0x03));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().debug(), "DeviceNotFound");
  }
}

}  // namespace
}  // namespace quillfen::hidpp::device
