// A pairing session against the real kernel: an emulated receiver served
// through uhid, destroyed while its pairing lock is open.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include "device/pairing/session.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "rt/oneshot.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
namespace dp = device::pairing;
using kit::run_awaitable;

// Starts a pairing session on an emulated receiver, removes the receiver while its pairing lock is
// open, and expects the session to end with the channel-closed error. The session runs as its own
// coroutine on io, so the test can act while it is pending. Its events arrive through one channel
// and its final result through a oneshot. io turns only inside run_awaitable, so the session moves
// on only while the test awaits something.
TEST(PairingVm, DestroyedReceiverEndsTheSessionAtOnce) {
  auto unifying = em::Receiver::unifying();
  std::string error;
  auto port = UhidPort::serve(unifying, &error);
  ASSERT_TRUE(port) << error;

  asio::io_context io;
  auto transport = std::make_shared<hid::transport::NativeTransport>();
  // Bounded wait for the kernel to publish the node.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool present = false;
  while (!present && std::chrono::steady_clock::now() < deadline) {
    auto list = run_awaitable(io, transport->enumerate_hidpp_nodes());
    // One matching node in the list is enough, and a failed enumeration counts as an empty one, so
    // the loop goes on until the deadline.
    for (const auto& info : list ? *list : std::vector<hid::HidDeviceInfo>{}) present |= info.product_id == 0xC52B;
  }
  ASSERT_TRUE(present) << "the receiver's hidraw node never appeared";

  auto [control_tx, control_rx] = rt::unbounded_mpsc<dp::SessionControl>();
  auto [event_tx, event_rx] = rt::unbounded_mpsc<dp::PairingEvent>();
  auto [result_tx, result_rx] = rt::oneshot<std::expected<void, dp::PairingError>>();
  // The completion handler passes the result to the oneshot, where the test picks it up after the
  // unplug.
  asio::co_spawn(io, dp::run_session(std::nullopt, dp::SessionHandles{transport, {}}, std::move(control_rx),
                                     std::move(event_tx)),
                 [tx = std::move(result_tx)](std::exception_ptr, std::expected<void, dp::PairingError> r) mutable {
                   tx.send(std::move(r));
                 });
  auto started = run_awaitable(io, event_rx.recv());
  ASSERT_TRUE(started);
  // The first event has to be the first alternative of the variant; otherwise its debug text is
  // printed.
  ASSERT_EQ(started->value.index(), 0u) << dp::debug(*started);
  // Confirms that the session has really opened the lock, so the unplug below hits it in the
  // middle of pairing and not before.
  EXPECT_TRUE(unifying->pairing_lock_open());

  port->unplug();
  // Well before the session's 90 s deadline.
  auto result = run_awaitable(io, result_rx.recv());
  // There are two layers: the outer one says that a result was delivered at all, the inner one
  // holds the session's outcome, which must be an error.
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), dp::PairingError::hid(std::string(dp::kChannelClosedText)));
}

}  // namespace
}  // namespace quillfen::testkit
