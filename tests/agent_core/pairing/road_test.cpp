// The whole road: IPC-side requests, the watcher thread and real sessions
// over the native transport, against emulated Unifying and Bolt receivers.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "agent_core/pairing/requests.hpp"
#include "hid/bench.hpp"

namespace quillfen::agent_core::pairing {
namespace {

using namespace std::chrono_literals;
using ipc::PairingState;
using U = ipc::PairingEvent;
namespace emulator = kit::emulator;

struct Road : ::testing::Test {
  void start_agent() {
    auto [cmd_tx, cmd_rx] = rt::unbounded_mpsc<PairingCommand>();
    auto [ev_tx, ev_rx] = rt::unbounded_mpsc<SessionEvent>();
    auto [up_tx, up_rx] = rt::unbounded_mpsc<TaggedUpdate>();
    auto state = std::make_shared<SharedPairingState>();
    watchers::pairing::spawn_pairing_watcher(
        watchers::pairing::session_runner(device::pairing::SessionHandles{bench.transport(), {}}), std::move(cmd_rx),
        std::move(ev_tx));
    asio::co_spawn(ctx, run_event_task(std::move(ev_rx), state, observable, std::move(up_tx)), asio::detached);
    requests.emplace(PairingHandles{state, std::move(cmd_tx), std::make_shared<UpdateQueue>(std::move(up_rx)),
                                    observable, access, hid::device_io::make_gate().second, bench.transport(),
                                    {}, PairingTimings{}});
  }
  std::optional<U> next() { return kit::run_awaitable(ctx, requests->next_pairing()); }

  hid::testing::Bench bench;
  asio::io_context ctx;
  observable::Observable observable = observable::Observable::create();
  device::receiver_access::ReceiverAccess access;
  std::optional<PairingRequests> requests;
};

TEST_F(Road, UnifyingDevicePairs) {
  auto unifying = emulator::Receiver::unifying();
  bench.serve(unifying);
  start_agent();
  ASSERT_TRUE(kit::run_awaitable(ctx, requests->start_pairing(std::nullopt)));
  EXPECT_EQ(next(), (U{U::Started{}}));
  ASSERT_TRUE(unifying->join_unifying(emulator::presets::keyboard()));
  EXPECT_EQ(next(), (U{U::Paired{1}}));
  EXPECT_EQ(observable.snapshot().pairing, PairingState{PairingState::Paired{1}});
  EXPECT_EQ(unifying->paired_slots(), std::vector<std::uint8_t>{1});
  EXPECT_EQ(access.claims()[0], 0u);  // the receiver is free again
}

TEST_F(Road, BoltDeviceIsFoundPairedWithItsPasskeyAndUnpaired) {
  auto bolt = emulator::Receiver::bolt();
  emulator::Discoverable keyboard;
  keyboard.spec = emulator::presets::keyboard();
  keyboard.spec.codename = "K850";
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
  EXPECT_TRUE(kit::run_awaitable(ctx, requests->unpair_device(route)));
  EXPECT_TRUE(bolt->paired_slots().empty());
}

}  // namespace
}  // namespace quillfen::agent_core::pairing
