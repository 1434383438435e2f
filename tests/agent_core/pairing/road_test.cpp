// The whole road: IPC-side requests, the watcher thread and real sessions
// over the native transport, against emulated Unifying and Bolt receivers.
#include <gtest/gtest.h>

#include <array>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent_core/pairing/road.hpp"

namespace quillfen::agent_core::pairing {
namespace {

using namespace std::chrono_literals;
using ipc::PairingState;
using U = ipc::PairingEvent;
namespace emulator = kit::emulator;
using fixture::Agent;

// Agent is a base so that tests can use its members by bare name. Nothing is started in the
// fixture itself: each test serves its receiver first and then calls start_agent().
struct Road : ::testing::Test, Agent {};

TEST_F(Road, UnifyingDevicePairs) {
  auto unifying = emulator::Receiver::unifying();
  bench.serve(unifying);
  start_agent();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests->start_pairing(std::nullopt)));
  // Reading Started first makes sure the session is under way before the keyboard tries to join.
  EXPECT_EQ(next(), (U{U::Started{}}));
  ASSERT_TRUE(unifying->join_unifying(emulator::presets::keyboard()));
  EXPECT_EQ(next(), (U{U::Paired{1}}));
  // The same result has to show in two places, the event stream and the observable snapshot, since
  // the event task is given both outputs.
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Paired{1}});
  EXPECT_EQ(unifying->paired_slots(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(access.claims()[0], 0u);  // the receiver is free again
}

TEST_F(Road, BoltDeviceIsFoundPairedWithItsPasskeyAndUnpaired) {
  auto bolt = emulator::Receiver::bolt();
  emulator::Discoverable keyboard;
  keyboard.spec = emulator::presets::keyboard();
  keyboard.spec.codename = "K850";
  // Holds the pairing at the passkey step until finish_bolt_pairing() is called, so the passkey
  // event and state can be checked in between.
  keyboard.auto_complete = false;
  bolt->add_discoverable(keyboard);
  bench.serve(bolt);
  start_agent();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests->start_pairing("EMUBOLT000000001")));
  EXPECT_EQ(next(), (U{U::Started{}}));
  EXPECT_EQ(next(), (U{U::DeviceDiscovered{{keyboard.address, "K850"}}}));
  ASSERT_TRUE(requests->pair_device(keyboard.address));
  const device::pairing::Passkey passkey{device::pairing::Passkey::Digits{"123456"}};
  EXPECT_EQ(next(), (U{U::Passkey{passkey}}));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Passkey{passkey}});
  ASSERT_TRUE(bolt->finish_bolt_pairing());
  EXPECT_EQ(next(), (U{U::Paired{1}}));

  const core::hid::route::DeviceRoute route{core::hid::route::DeviceRoute::Bolt{"EMUBOLT000000001", 1}};
  // The route uses slot 1, the one the Paired event reported, so the request must empty exactly
  // that slot.
  EXPECT_TRUE(kit::run_awaitable(ctx, requests->unpair_device(route)));
  EXPECT_TRUE(bolt->paired_slots().empty());
}

// The agent's exit ends an open session as a cancel does: the step returns
// only once the receiver is closed again, in whichever phase it stood.
TEST(RoadEnd, EndingTheOpenSessionClosesTheReceiverBeforeItReturns) {
  // The points at which the session is interrupted; the last one needs a Unifying receiver, the
  // other two a Bolt one.
  enum class Phase { BoltDiscovery, BoltPairRequested, UnifyingLockOpen };
  struct Case {
    const char* name;
    Phase phase;
  };
  const Case cases[] = {
      {"Bolt discovering", Phase::BoltDiscovery},
      {"Bolt pair request sent", Phase::BoltPairRequested},
      {"Unifying lock open", Phase::UnifyingLockOpen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new agent for each case, so claims, queued events and the snapshot start out empty.
    Agent road;
    const bool bolt = c.phase != Phase::UnifyingLockOpen;
    auto receiver = bolt ? emulator::Receiver::bolt() : emulator::Receiver::unifying();
    emulator::Discoverable keyboard;
    keyboard.spec = emulator::presets::keyboard();
    keyboard.auto_complete = false;
    // Only this phase needs something to discover. In plain discovery a device would put a
    // DeviceDiscovered event in the queue, ahead of the Cancelled one expected at the end.
    if (c.phase == Phase::BoltPairRequested) receiver->add_discoverable(keyboard);
    road.bench.serve(receiver);
    road.start_agent();
    ASSERT_TRUE(kit::run_awaitable(road.ctx, road.requests->start_pairing(std::nullopt)));
    ASSERT_EQ(road.next(), (U{U::Started{}}));
    if (c.phase == Phase::BoltPairRequested) {
      ASSERT_EQ(road.next(), (U{U::DeviceDiscovered{{keyboard.address, keyboard.spec.codename}}}));
      ASSERT_TRUE(road.requests->pair_device(keyboard.address));
      ASSERT_TRUE(road.next()) << "no passkey request";
      ASSERT_TRUE(receiver->bolt_pairing_pending());
    }
    // Proves that the receiver really is open in some way; otherwise the checks after the end
    // would also pass on one that never opened.
    ASSERT_TRUE(receiver->discovering() || receiver->bolt_pairing_pending() || receiver->pairing_lock_open());

    // The receiver is inspected right after this returns, before ctx runs again, so closing it
    // must be part of the awaited call and not work left for later.
    ASSERT_TRUE(road.end_session());
    EXPECT_FALSE(receiver->discovering());
    EXPECT_FALSE(receiver->bolt_pairing_pending()) << "the pair request could still complete";
    EXPECT_FALSE(receiver->pairing_lock_open());
    EXPECT_EQ(receiver->notification_flags(), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(road.access.claims()[0], 0u) << "the receiver is still held";
    EXPECT_EQ(road.observable.snapshot().pairing, std::nullopt);
    // Read last because next() runs the context again, which could let a late close finish
    // unnoticed. The cancelled session still reports its one failure to the client.
    EXPECT_EQ(road.next(), (U{U::Failed{ipc::PairingFailure{ipc::PairingFailure::Cancelled{}}}}));
  }
}

// Ending before any start must not leave a cancel behind that would hit the next session: the
// start that follows has to reach Started and open discovery.
TEST_F(Road, EndingWithNoOpenSessionReturnsAtOnceAndLeavesPairingUsable) {
  auto bolt = emulator::Receiver::bolt();
  bench.serve(bolt);
  start_agent();
  ASSERT_TRUE(end_session());
  EXPECT_FALSE(bolt->discovering());
  // Pairing still works afterwards: nothing was left half-cancelled.
  ASSERT_TRUE(kit::run_awaitable(ctx, requests->start_pairing(std::nullopt)));
  EXPECT_EQ(next(), (U{U::Started{}}));
  EXPECT_TRUE(bolt->discovering());
}

}  // namespace
}  // namespace quillfen::agent_core::pairing
