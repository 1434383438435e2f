// A whole set-up in a few lines: a Bolt receiver with two paired devices and
// a directly attached mouse, each on its own node.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "emulator/wire.hpp"

using namespace emu_test;

namespace {

TEST(Scenario, BoltWithTwoDevicesAndADirectMouse) {
  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse());
  auto keyboard = bolt->pair(2, em::presets::keyboard());
  auto wired = em::HidppDevice::direct(em::presets::wired_mouse());
  Wire receiver_node(bolt);
  Wire direct_node(wired);

  // Each node describes itself for the fake sysfs tree.
  EXPECT_EQ(receiver_node.node->describe().product_id, 0xC548);
  EXPECT_EQ(direct_node.node->describe().hid_id(), "0003:0000046D:0000C08B");
  EXPECT_EQ(keyboard->describe().receiver->slot, 2);

  // The inventory's first steps, by hand: count, trigger, probe each slot.
  EXPECT_EQ(receiver_node.ask(S("10 FF 81 02")), to_hex(S("10 FF 81 02 00 02 00")));
  EXPECT_EQ(receiver_node.ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  EXPECT_EQ(receiver_node.next(), to_hex(S("10 01 41 10 22 34 B0")));
  EXPECT_EQ(receiver_node.next(), to_hex(S("10 02 41 10 21 5B B3")));
  EXPECT_EQ(receiver_node.ask(S("10 01 00 11 00 00 5A")), to_hex(L("11 01 00 11 04 05 5A")));
  EXPECT_EQ(receiver_node.ask(S("10 02 00 11 00 00 5A")), to_hex(L("11 02 00 11 04 05 5A")));
  EXPECT_EQ(direct_node.ask(S("10 FF 00 11 00 00 5A")), to_hex(L("11 FF 00 11 04 05 5A")));

  // A DPI write through the receiver lands on the mouse only.
  const auto dpi = *mouse->feature_index(em::feature::kAdjustableDpi);
  EXPECT_EQ(receiver_node.ask(S(fmt::format("10 01 {:02X} 31 00 0C 80", dpi))),
            to_hex(L(fmt::format("11 01 {:02X} 31 00 0C 80", dpi))));
  EXPECT_EQ(mouse->dpi(), 3200);
  EXPECT_EQ(wired->dpi(), 1600);

  // Every report the receiver's node received is in its log.
  EXPECT_EQ(receiver_node.node->received().size(), 5u);
}

TEST(Scenario, DisconnectIsVisibleToTheIoSeam) {
  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  Wire wire(bolt);
  wire.node->disconnect();
  EXPECT_TRUE(wire.node->disconnected());
  // The peer end reads end-of-file; the seam turns that into EIO because
  // the node says it is disconnected.
  EXPECT_TRUE(wire.recv().empty());
}

}  // namespace
