// Unpairing a route's device from its receiver.
#include "device/pairing/unpair.hpp"

#include <gtest/gtest.h>

#include "device/pairing/fixture.hpp"
#include "hid/transport/lock.hpp"

namespace quillfen::device::pairing {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using core::hid::route::DeviceRoute;

// Each test gets a fresh pair of emulated receivers, with a keyboard in slot 2 of the Unifying one
// and a mouse in slot 1 of the Bolt one. The order of the serve calls matters: it makes Unifying
// served(0) and Bolt served(1), the indexes the tests use.
struct Unpair : ::testing::Test, PairingBench {
  Unpair() {
    unifying = emulator::Receiver::unifying();
    unifying->pair(2, emulator::presets::keyboard());
    bolt = emulator::Receiver::bolt();
    bolt->pair(1, emulator::presets::mouse());
    bench.serve(unifying);
    bench.serve(bolt);
  }
  Result unpair(const DeviceRoute& route) {
    return kit::run_awaitable(ctx, unpair_device(route, transport(), UnpairTimings{100ms}));
  }
  // Joins the register writes of both receivers, Unifying first, so one comparison also shows that
  // the other receiver got none.
  std::vector<Report> writes() {
    auto a = register_writes(bench.served(0));
    auto b = register_writes(bench.served(1));
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  std::shared_ptr<emulator::Receiver> unifying, bolt;
};

DeviceRoute bolt_route(std::string uid, std::uint8_t slot) { return DeviceRoute{DeviceRoute::Bolt{std::move(uid), slot}}; }
DeviceRoute unifying_route(std::string uid, std::uint8_t slot) {
  return DeviceRoute{DeviceRoute::Unifying{std::move(uid), slot}};
}

TEST_F(Unpair, WritesTheFamilysRegisterOnTheRoutesReceiver) {
  struct Case {
    std::string name;
    DeviceRoute route;
    std::vector<Report> writes;
  };
  const std::vector<Case> cases{
      {"Unifying slot 2", unifying_route("12AB34CD", 2), {short_write(0xB2, 0x03, 0x02, 0x00)}},
      {"Bolt UID in lower case", bolt_route("emubolt000000001", 1), {long_write(0xC1, {0x03, 0x01})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both logs are emptied, or the second case would still see the first one's write.
    bench.served(0).clear_received();
    bench.served(1).clear_received();
    EXPECT_TRUE(unpair(c.route));
    EXPECT_EQ(writes(), c.writes);
  }
  // Both cases ran on the same fixture, and each removed the one pairing its receiver had.
  EXPECT_TRUE(unifying->paired_slots().empty());
  EXPECT_TRUE(bolt->paired_slots().empty());
}

TEST_F(Unpair, RoutesWithoutTheirReceiverAreNotFound) {
  const PairingError not_found = PairingError::ReceiverNotFound{};
  // Compared as a before and after count, since the fixture may already have opened nodes.
  const int opens = bench.io().opens();
  EXPECT_EQ(unpair(DeviceRoute{DeviceRoute::Direct{0x046D, 0xC08B}}), Result(std::unexpected(not_found)));
  EXPECT_EQ(bench.io().opens(), opens);  // nothing enumerated or opened

  // The Unifying receiver's UID on a Bolt route: wrong family.
  EXPECT_EQ(unpair(bolt_route("12AB34CD", 1)), Result(std::unexpected(not_found)));
  // Right family and slot, but the UID differs in its last character.
  EXPECT_EQ(unpair(unifying_route("12AB34CE", 2)), Result(std::unexpected(not_found)));
  EXPECT_TRUE(writes().empty());
}

TEST_F(Unpair, BusyHostLockDuringTheUidCheckSkipsTheReceiver) {
  auto nodes = kit::run_awaitable(ctx, transport()->enumerate_hidpp_nodes());
  // Keeps the lock attempts alive until the test ends, so the nodes stay locked during the unpair.
  std::vector<hid::transport::LockAttempt> held;
  for (const auto& n : *nodes) held.push_back(hid::transport::try_lock_file(hid::transport::node_lock_key(n.id)));
  EXPECT_EQ(unpair(unifying_route("12AB34CD", 2)), Result(std::unexpected(PairingError(PairingError::ReceiverNotFound{}))));
  // The pairing in slot 2 survives.
  EXPECT_EQ(unifying->paired_slots(), std::vector<std::uint8_t>{2});
}

TEST_F(Unpair, RefusedWriteIsARegisterError) {
  const auto r = unpair(unifying_route("12AB34CD", 5));  // an empty slot
  // Must stop here on success, because error() may only be read when there is no value.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PairingError::Register>());
}

}  // namespace
}  // namespace quillfen::device::pairing
