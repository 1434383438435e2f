// Litra lights take 20-byte raw reports and keep the light's state.

#include <gtest/gtest.h>

#include "emulator/wire.hpp"

using namespace emu_test;

namespace {

// Exercises emulated lights over raw reports and checks both the bytes that come back and the
// state the model keeps. Set commands are echoed and change the state, while reads report it. A
// rejected report must leave no reply, no state change and no logged command, which a power read
// sent behind it helps to show.
TEST(Litra, CommandsChangeTheLight) {
  auto light = em::Litra::glow();
  Wire wire(light);
  EXPECT_EQ(wire.ask(L("11 FF 04 1C 01")), to_hex(L("11 FF 04 1C 01")));
  EXPECT_EQ(wire.ask(L("11 FF 04 4C 00 FA")), to_hex(L("11 FF 04 4C 00 FA")));
  EXPECT_EQ(wire.ask(L("11 FF 04 9C 0A 8C")), to_hex(L("11 FF 04 9C 0A 8C")));
  // Both values travel high byte first: 00 FA is 250, and 0A 8C is 10 * 256 + 140 = 2700.
  EXPECT_EQ(light->state(), (em::LightState{true, 250, 2700}));
  EXPECT_EQ(wire.ask(L("11 FF 04 0C")), to_hex(L("11 FF 04 0C 01")));
  EXPECT_EQ(wire.ask(L("11 FF 04 3C")), to_hex(L("11 FF 04 3C 00 FA")));
  EXPECT_EQ(wire.ask(L("11 FF 04 8C")), to_hex(L("11 FF 04 8C 0A 8C")));
  // Six reports were sent, but the three reads are not logged as commands.
  EXPECT_EQ(light->commands().size(), 3u);
}

TEST(Litra, OutOfRangeAndMalformedReportsAreIgnored) {
  auto light = em::Litra::beam();
  Wire wire(light);
  const em::Report probe = L("11 FF 04 0C");
  const em::Report off = L("11 FF 04 0C 00");
  wire.expect_silent(L("11 FF 04 4C 00 13"), probe, off);  // brightness 19
  wire.expect_silent(L("11 FF 04 4C 00 FB"), probe, off);  // brightness 251
  wire.expect_silent(L("11 FF 04 9C 0A 8B"), probe, off);  // 2699 K
  wire.expect_silent(L("11 FF 04 1C 02"), probe, off);     // power 2
  wire.expect_silent(S("10 FF 04 1C 01"), probe, off);     // short report
  wire.expect_silent(L("11 FF 05 1C 01"), probe, off);     // another function block
  EXPECT_EQ(light->state(), em::LightState{});
  EXPECT_TRUE(light->commands().empty());

  // Without echo the command still takes effect, so the probe now reads power 01.
  light->set_echo(false);
  wire.expect_silent(L("11 FF 04 1C 01"), probe, L("11 FF 04 0C 01"));
}

TEST(Litra, DescribesALongOnlyNode) {
  const auto d = em::Litra::glow("ABC")->describe();
  EXPECT_EQ(d.product_id, 0xC900);
  EXPECT_EQ(d.unique_id, "ABC");
  EXPECT_EQ(d.interface, em::HidppInterface::LongOnly);
  EXPECT_EQ(d.report_descriptor, em::report_descriptor_for(em::HidppInterface::LongOnly));
  EXPECT_EQ(em::Litra::beam()->describe().product_id, 0xC901);
}

}  // namespace
