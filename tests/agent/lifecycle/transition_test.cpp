/*
 * Drives the drain that stops an agent's three watchers and reports through a flag whether all of
 * them acknowledged. Hand-made watchers, built from oneshot pairs, play the good and the bad
 * endings. The first suite checks the flag alone. The second runs the same drain while a pairing
 * is open on an emulated receiver, and checks that a true flag comes with the receiver closed and
 * a false one with the pairing untouched. Watchers and drain share one io_context, so they move on
 * only while something drives it.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent/lifecycle/transition.hpp"
#include "agent_core/pairing/road.hpp"
#include "kit/run_awaitable.hpp"

namespace {

using namespace quillfen;
namespace watchers = agent_core::watchers;
namespace transition = agent::lifecycle::transition;

// How a hand-made watcher answers its stop request.
enum class Answer { Acknowledges, EndedEarly, DropsCompletion };


// A watcher on `io`: it waits for its stop, then answers as told.
watchers::WatcherHandle make_watcher(asio::io_context& io, Answer answer) {
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto [done_tx, done_rx] = rt::oneshot<watchers::WatcherExit>();
  // The exit is already in the channel before the drain asks for anything. stop_rx then dies with
  // this function, so the stop request finds no receiver.
  if (answer == Answer::EndedEarly) {
    done_tx.send(watchers::WatcherExit::EndedEarly);
  } else {
    // The lambda captures nothing and takes the channel ends as parameters: those move into the
    // coroutine frame, while captures would die with the closure at the end of this statement.
    asio::co_spawn(
        io,
        [](rt::OneshotReceiver<std::monostate> stop, rt::OneshotSender<watchers::WatcherExit> done,
           Answer a) -> asio::awaitable<void> {
          co_await stop.recv();
          // With DropsCompletion the frame ends without a send and takes `done` with it, so the
          // waiting side gets no exit value.
          if (a == Answer::Acknowledges) done.send(watchers::WatcherExit::StoppedOnRequest);
        }(std::move(stop_rx), std::move(done_tx), answer),
        asio::detached);
  }
  return watchers::WatcherHandle{std::move(stop_tx), std::move(done_rx)};
}

struct DrainCase {
  const char* name;
  std::array<Answer, 3> answers;  // gesture, host-switch, keyboard
  bool clean;
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

// The drain runs as its own task; the run loop only reads its flag, so the
// same flag comes whether or not anybody waits while it runs.
TEST_P(Drain, IsCleanOnlyWhenAllThreeAcknowledge) {
  asio::io_context io;
  const auto& c = GetParam();
  watchers::WatcherHandles handles{make_watcher(io, c.answers[0]), make_watcher(io, c.answers[1]),
                                   make_watcher(io, c.answers[2])};
  agent_core::pairing::fixture::Agent pairing;
  pairing.start_agent();
  auto flag = transition::spawn_drain(io.get_executor(), std::move(handles), *pairing.handles);
  // A flag that never arrives gives an empty optional, which equals neither true nor false here.
  EXPECT_EQ(kit::run_awaitable(io, flag.recv()), std::optional<bool>(c.clean));
}

INSTANTIATE_TEST_SUITE_P(
    Watchers, Drain,
    ::testing::Values(
        DrainCase{"AllAcknowledge", {Answer::Acknowledges, Answer::Acknowledges, Answer::Acknowledges}, true},
        DrainCase{"GestureEndedEarly", {Answer::EndedEarly, Answer::Acknowledges, Answer::Acknowledges}, false},
        DrainCase{"HostSwitchDropsItsCompletion",
                  {Answer::Acknowledges, Answer::DropsCompletion, Answer::Acknowledges},
                  false},
        DrainCase{"KeyboardDropsItsCompletion",
                  {Answer::Acknowledges, Answer::Acknowledges, Answer::DropsCompletion},
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

namespace em = kit::emulator;
using Update = ipc::PairingEvent;

// An update that lands while the user pairs: the new image must not find
// the receiver still open. A drain that keeps this image leaves the user's
// pairing alone.
struct PairingCase {
  const char* name;
  bool unifying;
  bool pair_requested;
  Answer gesture;
  bool closed;
};

class DrainDuringPairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(DrainDuringPairing, ClosesTheReceiverBeforeTheFlagOnlyWhenTheImageIsReplaced) {
  const auto& c = GetParam();
  agent_core::pairing::fixture::Agent road;
  auto receiver = c.unifying ? em::Receiver::unifying() : em::Receiver::bolt();
  em::Discoverable keyboard;
  keyboard.spec = em::presets::keyboard();
  keyboard.auto_complete = false;
  // Without a discoverable device the case stops at the Started event, with discovery or the lock
  // merely open.
  if (c.pair_requested) receiver->add_discoverable(keyboard);
  road.bench.serve(receiver);
  road.start_agent();
  ASSERT_TRUE(kit::run_awaitable(road.ctx, road.requests->start_pairing(std::nullopt)));
  ASSERT_EQ(road.next(), (Update{Update::Started{}}));
  if (c.pair_requested) {
    ASSERT_EQ(road.next(), (Update{Update::DeviceDiscovered{{keyboard.address, keyboard.spec.codename}}}));
    ASSERT_TRUE(road.requests->pair_device(keyboard.address));
    ASSERT_TRUE(road.next()) << "no passkey request";
  }
  // A Bolt receiver and a Unifying one show an open pairing in different states, so one check
  // covers both; it reads the emulator anew at each call.
  const auto open = [&] {
    return receiver->discovering() || receiver->bolt_pairing_pending() || receiver->pairing_lock_open();
  };
  ASSERT_TRUE(open());

  watchers::WatcherHandles handles{make_watcher(road.ctx, c.gesture), make_watcher(road.ctx, Answer::Acknowledges),
                                   make_watcher(road.ctx, Answer::Acknowledges)};
  auto flag = transition::spawn_drain(road.ctx.get_executor(), std::move(handles), *road.handles);
  // `closed` is also the expected flag: a clean drain lets the image be replaced and closes the
  // receiver, an unclean one does neither.
  ASSERT_EQ(kit::run_awaitable(road.ctx, flag.recv()), std::optional<bool>(c.closed));
  if (c.closed) {
    // Nothing drives the context between the flag and this check, so the closing must have come
    // before the flag.
    EXPECT_FALSE(open()) << "the new image would find the receiver open";
    EXPECT_EQ(receiver->notification_flags(), (std::array<std::uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(road.access.claims()[0], 0u) << "the receiver is still held";
    // The Started, discovery and passkey events were read above, so the cancellation is the next
    // one.
    EXPECT_EQ(road.next(), (Update{Update::Failed{ipc::PairingFailure{ipc::PairingFailure::Cancelled{}}}}));
  } else {
    EXPECT_TRUE(open()) << "a refused replacement cancelled the user's pairing";
    EXPECT_NE(road.observable.snapshot().pairing, std::nullopt);
    ASSERT_TRUE(road.end_session());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, DrainDuringPairing,
    ::testing::Values(PairingCase{"BoltDiscovering", false, false, Answer::Acknowledges, true},
                      PairingCase{"BoltPairRequestSent", false, true, Answer::Acknowledges, true},
                      PairingCase{"UnifyingLockOpen", true, false, Answer::Acknowledges, true},
                      PairingCase{"BoltDiscoveringUncleanDrain", false, false, Answer::EndedEarly, false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
