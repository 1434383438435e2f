// Register writes as they reach the receiver and their failures. The
// notification bytes the session reads are hidpp's (receiver notifications).
#include "device/pairing/registers.hpp"

#include <gtest/gtest.h>

#include "hidpp/protocol/v10.hpp"
#include "log/capture.hpp"
#include "device/pairing/fixture.hpp"

namespace quillfen::device::pairing::registers {
namespace {

using namespace std::chrono_literals;
using testing::long_write;
using testing::short_write;
namespace emulator = kit::emulator;

class Registers : public ::testing::Test, public testing::PairingBench {
 protected:
  Registers() {
    unifying = emulator::Receiver::unifying();
    // Gives the unpair case an occupied slot 2 to name.
    unifying->pair(2, emulator::presets::keyboard());
    bolt = emulator::Receiver::bolt();
    // The order matters: the cases address the Unifying receiver as node 0 and the Bolt receiver
    // as node 1.
    bench.serve(unifying);
    bench.serve(bolt);
  }

  // Finds the node by product id on a transport of its own, with the given reply timeout; null
  // when no served node has that id.
  Channel open(std::uint16_t product_id, std::chrono::milliseconds reply_timeout = 5s) {
    auto t = transport(reply_timeout);
    auto nodes = kit::run_awaitable(ctx, t->enumerate_hidpp_nodes());
    for (const auto& n : *nodes) {
      if (n.product_id == product_id) return *kit::run_awaitable(ctx, t->open_hidpp_channel(n));
    }
    return nullptr;
  }

  std::shared_ptr<emulator::Receiver> unifying, bolt;
};

TEST_F(Registers, WritesReachTheWireAsTheirBytes) {
  DiscoveredDevice keyboard{"K", {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, 1, 0x01};
  DiscoveredDevice mouse = keyboard;
  // Only the kind differs between the two devices, so a difference between their pair requests can
  // come from nothing else.
  mouse.kind = 2;
  struct Case {
    std::string name;
    std::size_t node;
    std::function<asio::awaitable<std::expected<void, PairingError>>(Channel)> write;
    emulator::Report wire;
  };
  // A Bolt pair request carries the address in its third to eighth parameter, then the
  // authentication method, then the entropy, which depends on the kind: 0x14 (20) for the keyboard
  // and 0x0A (10) for the mouse.
  const std::vector<Case> cases{
      {"open lock", 0, [](Channel c) { return write_register(c, kUnifyingPairing, kOpenLock); },
       short_write(0xB2, 0x01, 0x00, 0x1E)},
      {"unpair slot 2", 0, [](Channel c) { return write_register(c, kUnifyingPairing, unifying_unpair(2)); },
       short_write(0xB2, 0x03, 0x02, 0x00)},
      {"discovery", 1, [](Channel c) { return write_register(c, kBoltDiscovery, kStartDiscovery); },
       short_write(0xC0, 0x1E, 0x01, 0x00)},
      {"pair keyboard", 1,
       [keyboard](Channel c) { return write_long_register(c, kBoltPairing, bolt_pair_request(keyboard)); },
       long_write(0xC1, {0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x14})},
      {"pair mouse", 1,
       [mouse](Channel c) { return write_long_register(c, kBoltPairing, bolt_pair_request(mouse)); },
       long_write(0xC1, {0x01, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x0A})},
      {"cancel pairing", 1, [](Channel c) { return write_long_register(c, kBoltPairing, kCancelPairing); },
       long_write(0xC1, {0x02})},
  };
  for (const auto& c : cases) {
    auto& node = bench.served(c.node);
    // The nodes are shared by all cases, so earlier writes must go before this case's single write
    // is counted.
    node.clear_received();
    auto channel = open(c.node == 0 ? 0xC52B : 0xC548);
    ASSERT_TRUE(channel) << c.name;
    (void)kit::run_awaitable(ctx, c.write(channel));
    const auto writes = testing::register_writes(node);
    // Exactly one, so a write that was sent again would fail the case.
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0], c.wire) << c.name;
  }
}

TEST_F(Registers, RefusalAndSilenceBecomeRegisterErrorsWithOneWarning) {
  struct Case {
    std::string name;
    emulator::Fault fault;
    bool long_write;
  };
  // Code 0x07 is the register protocol's Busy, which the text compared at the end names.
  emulator::Fault refuse{emulator::Fault::Kind::ErrorV10};
  refuse.code = 0x07;
  // Byte 3 of a register report is the register number, so other register traffic passes
  // untouched.
  refuse.match.byte3 = 0xC0;
  emulator::Fault drop{emulator::Fault::Kind::Drop};
  drop.match.byte3 = 0xC0;
  emulator::Fault refuse_long = refuse;
  refuse_long.match.byte3 = 0xC1;
  const std::vector<Case> cases{{"refused", refuse, false}, {"no reply", drop, false}, {"long refused", refuse_long, true}};
  for (const auto& c : cases) {
    // The receiver is the same in each case, so the previous case's fault has to be taken off
    // first.
    bolt->clear_faults();
    bolt->add_fault(c.fault);
    // The short reply timeout bounds the dropped case, which would otherwise wait for the default
    // of five seconds.
    auto channel = open(0xC548, 300ms);
    log::ScopedCapture capture;
    auto r = c.long_write ? kit::run_awaitable(ctx, write_long_register(channel, kBoltPairing, kCancelPairing))
                          : kit::run_awaitable(ctx, write_register(channel, kBoltDiscovery, kStartDiscovery));
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().is<PairingError::Register>()) << c.name;
    const auto message = c.long_write ? "long register write failed" : "register write failed";
    const auto warns = capture.find(message, kTarget);
    // The failure is logged once, and under the message for the form of write that was used.
    ASSERT_EQ(warns.size(), 1u) << c.name;
    EXPECT_EQ(log::to_text(*warns[0].field("register")), c.long_write ? "0xc1" : "0xc0") << c.name;
    // The text is the HID++ error's display text, the field its debug form.
    const std::string text = r.error().get_if<PairingError::Register>()->text;
    EXPECT_NE(log::to_text(*warns[0].field("e")), text) << c.name;
    // A dropped reply carries no error code from the receiver, so its text is not compared with
    // the Busy one.
    if (c.name != "no reply") {
      EXPECT_EQ(text, hidpp::protocol::v10::Error::register_access(hidpp::protocol::v10::ErrorCode::Busy).to_string()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillfen::device::pairing::registers
