// The agent's unpair request over the real transport and emulated receivers.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "agent_core/pairing/requests.hpp"
#include "hid/bench.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::pairing {
namespace {

using namespace std::chrono_literals;
using core::hid::route::DeviceRoute;
using F = ipc::PairingFailure;
namespace emulator = kit::emulator;

// Holds everything the requests need, but starts no watcher and no event task: unpairing is tested
// here without either. Two receivers are served, Bolt with slot 1 paired and Unifying with slot 2,
// so that a route has to pick the right one.
struct Unpair : ::testing::Test {
  Unpair() {
    bolt->pair(1, emulator::presets::mouse());
    unifying->pair(2, emulator::presets::keyboard());
    bench.serve(bolt);
    bench.serve(unifying);
    auto [confirm_tx, confirm_rx] = rt::mpsc<std::monostate>(1);
    auto [rescan_tx, rescan_rx] = rt::mpsc<std::monostate>(1);
    // The test keeps the receiving ends, which is how it can see whether a request asked for a
    // rescan.
    refresh.fill(std::move(confirm_tx), std::move(rescan_tx));
    rescans.emplace(std::move(rescan_rx));
    confirmations.emplace(std::move(confirm_rx));
  }
  // Moves the receiver out of up, so call it once per test. The short 200 ms timings keep the wait
  // for a held receiver brief.
  PairingRequests requests() {
    return PairingRequests(PairingHandles{std::make_shared<SharedPairingState>(), cmd.first,
                                          std::make_shared<UpdateQueue>(std::move(up.second)),
                                          observable::Observable::create(), access, gate.second, bench.transport(),
                                          refresh, PairingTimings{200ms, 200ms}});
  }

  hid::testing::Bench bench;
  asio::io_context ctx;
  std::shared_ptr<emulator::Receiver> bolt = emulator::Receiver::bolt();
  std::shared_ptr<emulator::Receiver> unifying = emulator::Receiver::unifying();
  device::receiver_access::ReceiverAccess access;
  // Both halves live as long as the fixture; the requests get only the second.
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  std::pair<rt::UnboundedSender<PairingCommand>, rt::MpscReceiver<PairingCommand>> cmd =
      rt::unbounded_mpsc<PairingCommand>();
  std::pair<rt::UnboundedSender<TaggedUpdate>, rt::MpscReceiver<TaggedUpdate>> up = rt::unbounded_mpsc<TaggedUpdate>();
  hardware::InventoryRefreshSlot refresh;
  std::optional<rt::MpscReceiver<std::monostate>> rescans, confirmations;
};

// Runs the cases in order on one PairingRequests, so the receivers carry their state from one case
// to the next.
TEST_F(Unpair, OutcomesAreLoggedAndConverted) {
  struct Case {
    std::string name;
    DeviceRoute route;
    std::expected<void, F> result;
    std::string event;
  };
  // A direct route names no receiver and fails. The Bolt route finds its receiver although the UID
  // is in lower case. The last route has the right UID but the wrong family, and must fail as not
  // found instead of reaching the Bolt receiver.
  const std::vector<Case> cases{
      {"Direct", DeviceRoute{DeviceRoute::Direct{0x046D, 0xC08B}}, std::unexpected(F{F::ReceiverNotFound{}}),
       "unpair failed"},
      {"UID in another case", DeviceRoute{DeviceRoute::Bolt{"emubolt000000001", 1}}, {}, "device unpaired"},
      {"family mismatch", DeviceRoute{DeviceRoute::Unifying{"EMUBOLT000000001", 1}},
       std::unexpected(F{F::ReceiverNotFound{}}), "unpair failed"},
  };
  auto req = requests();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    EXPECT_EQ(kit::run_awaitable(ctx, req.unpair_device(c.route)), c.result);
    const auto events = capture.find(c.event, kTarget);
    // Exactly one log event per request, whose route is printed as the caller gave it, lower-case
    // UID included.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(log::to_text(*events[0].field("route")), c.route.to_string());
    if (!c.result) {
      EXPECT_EQ(log::to_text(*events[0].field("error")), "no supported pairing-capable receiver found");
    }
    // Only a success asks the inventory to look again.
    EXPECT_EQ(rescans->try_recv().has_value(), c.result.has_value());
  }
  // The one successful case emptied slot 1, and neither it nor the failures left a claim on a
  // receiver.
  EXPECT_TRUE(bolt->paired_slots().empty());
  EXPECT_EQ(access.claims()[0], 0u);
}

TEST_F(Unpair, ReceiverHeldElsewhereIsBusy) {
  auto req = requests();
  // Stays in scope until the end of the test, so the request cannot get the receiver to itself and
  // has to time out.
  auto held = kit::run_awaitable(ctx, access.shared());  // e.g. a capture that does not let go
  log::ScopedCapture capture;
  const DeviceRoute route{DeviceRoute::Unifying{"12AB34CD", 2}};
  // The route is valid, with slot 2 paired, so the failure comes from the held claim alone and
  // must be Busy, not ReceiverNotFound.
  EXPECT_EQ(kit::run_awaitable(ctx, req.unpair_device(route)), std::unexpected(F{F::ReceiverBusy{}}));
  EXPECT_EQ(capture.count("timed out waiting for the receiver; device not unpaired", kTarget), 1u);
  // A timeout must leave the device paired.
  EXPECT_EQ(unifying->paired_slots(), std::vector<std::uint8_t>{2});
}

}  // namespace
}  // namespace quillfen::agent_core::pairing
