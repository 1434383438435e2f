#include "device/receiver_access.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rt/timeout.hpp"

namespace quillfen::device::receiver_access {
namespace {

// One acquisition in flight on the test's context; `held` fills once granted
// and dropping it (reset) releases the guard.
template <class Guard>
struct Pending {
  std::optional<Guard> held;
  bool ended = false;
  asio::cancellation_signal cancel;
};

template <class Guard>
std::shared_ptr<Pending<Guard>> start(asio::io_context& io, asio::awaitable<Guard> acquire) {
  auto p = std::make_shared<Pending<Guard>>();
  asio::co_spawn(
      io,
      [](asio::awaitable<Guard> a, std::shared_ptr<Pending<Guard>> out) -> asio::awaitable<void> {
        out->held.emplace(co_await std::move(a));
      }(std::move(acquire), p),
      asio::bind_cancellation_slot(p->cancel.slot(), [p](std::exception_ptr) { p->ended = true; }));
  io.restart();
  io.poll();
  return p;
}

void drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

ReceiverClaims claims_of(std::uint64_t c0, std::uint64_t c1 = 0) { return ReceiverClaims{c0, c1, 0, 0, 0, 0}; }

TEST(ReceiverAccess, ExclusiveWithoutHoldersIsGrantedAtOnceAndPublishesItsClaim) {
  asio::io_context io;
  ReceiverAccess access;
  auto rx = access.subscribe();
  auto ex = start(io, access.exclusive(kPairingClaim));
  ASSERT_TRUE(ex->held.has_value());
  EXPECT_EQ(ex->held->index(), kPairingClaim);
  EXPECT_EQ(access.claims(), claims_of(1));
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();

  // A shared acquisition waits for the exclusive guard.
  auto sh = start(io, access.shared());
  EXPECT_FALSE(sh->held.has_value());

  ex->held.reset();
  EXPECT_TRUE(rx.has_changed());  // the release is published too
  EXPECT_EQ(*rx.borrow_and_update(), claims_of(0));
  drain(io);
  EXPECT_TRUE(sh->held.has_value());
}

TEST(ReceiverAccess, ExclusiveWaitsForSharedHoldersAndHoldsLaterReadersBack) {
  asio::io_context io;
  ReceiverAccess access;
  auto write = start(io, access.shared());
  ASSERT_TRUE(write->held.has_value());

  auto rx = access.subscribe();
  auto pairing = start(io, access.exclusive(kPairingClaim));
  EXPECT_FALSE(pairing->held.has_value());
  // The claim is visible while the acquisition still waits.
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(access.claims(), claims_of(1));

  // A write that arrives now queues behind the pending pairing.
  auto late = start(io, access.shared());
  EXPECT_FALSE(late->held.has_value());
  EXPECT_EQ(access.waiting(), 2u);

  write->held.reset();
  drain(io);
  EXPECT_TRUE(pairing->held.has_value());
  EXPECT_FALSE(late->held.has_value());
  EXPECT_EQ(access.waiting(), 1u);

  pairing->held.reset();
  drain(io);
  EXPECT_TRUE(late->held.has_value());
  EXPECT_EQ(access.claims(), claims_of(0));
  EXPECT_EQ(access.waiting(), 0u);
}

TEST(ReceiverAccess, AbandonedExclusiveTakesItsClaimBack) {
  asio::io_context io;
  ReceiverAccess access;
  auto write = start(io, access.shared());
  auto rx = access.subscribe();

  // The IPC form: a limit around the acquisition; the shared holder outstays it.
  std::optional<std::optional<ExclusiveReceiverAccess>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome.emplace(co_await rt::with_timeout(std::chrono::milliseconds(20), access.exclusive(kPairingClaim)));
      },
      asio::detached);
  // One handler at a time until the claim shows: a poll that outlasts the
  // limit under load would also run the timeout and take the claim back.
  io.restart();
  while (!outcome && access.claims() == claims_of(0)) io.run_one();
  EXPECT_FALSE(outcome.has_value());
  EXPECT_EQ(access.claims(), claims_of(1));
  while (!outcome) io.run_one();
  EXPECT_FALSE(outcome->has_value());
  EXPECT_EQ(access.claims(), claims_of(0));
  EXPECT_TRUE(rx.has_changed());

  // A cancelled acquisition gives its claim back just the same, and leaves
  // the lock usable for the next one.
  auto cancelled = start(io, access.exclusive(kHostTransitionClaim));
  EXPECT_EQ(access.claims(), claims_of(0, 1));
  cancelled->cancel.emit(asio::cancellation_type::terminal);
  drain(io);
  EXPECT_TRUE(cancelled->ended);
  EXPECT_FALSE(cancelled->held.has_value());
  EXPECT_EQ(access.claims(), claims_of(0));

  write->held.reset();
  auto next = start(io, access.exclusive(kPairingClaim));
  EXPECT_TRUE(next->held.has_value());
}

TEST(ReceiverAccess, CountersTrackEveryOverlappingClaim) {
  asio::io_context io;
  ReceiverAccess access;
  auto write = start(io, access.shared());
  auto pair1 = start(io, access.exclusive(kPairingClaim));
  auto pair2 = start(io, access.exclusive(kPairingClaim));
  auto host = start(io, access.exclusive(kHostTransitionClaim));
  EXPECT_EQ(access.claims(), claims_of(2, 1));

  // A watcher that subscribes now sees the holds at once.
  auto rx = access.subscribe();
  EXPECT_TRUE(any_claimed(*rx.borrow()));

  // They are granted one after the other, in order.
  write->held.reset();
  drain(io);
  EXPECT_TRUE(pair1->held.has_value());
  EXPECT_FALSE(pair2->held.has_value());
  pair1->held.reset();
  drain(io);
  EXPECT_TRUE(pair2->held.has_value());
  EXPECT_EQ(access.claims(), claims_of(1, 1));
  pair2->held.reset();
  drain(io);
  EXPECT_TRUE(host->held.has_value());
  EXPECT_EQ(*rx.borrow_and_update(), claims_of(0, 1));
  EXPECT_TRUE(any_claimed(*rx.borrow()));
  host->held.reset();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_FALSE(any_claimed(*rx.borrow()));
}

TEST(ReceiverAccess, EpochsAreOwnedTokensAndClonesShareTheCounters) {
  ReceiverAccess access;
  ReceiverAccess clone = access;
  {
    ReceiverEpoch a = clone.bump_epoch(5);
    ReceiverEpoch b = access.bump_epoch(5);
    EXPECT_EQ(access.claims()[5], 2u);
    b = std::move(a);  // b's own claim ends; a's now lives in b
    EXPECT_EQ(access.claims()[5], 1u);
    ReceiverEpoch c = std::move(b);
    EXPECT_EQ(access.claims()[5], 1u);
  }
  EXPECT_EQ(access.claims()[5], 0u);
  EXPECT_THROW((void)access.bump_epoch(kClaimCounters), std::out_of_range);
  EXPECT_EQ(access.claims(), claims_of(0));
}

// What the capture watchers see when they ask without waiting.
TEST(ReceiverAccess, TryShared) {
  struct Case {
    const char* name;
    // Sets the scene on the context; whatever it returns is held during the try.
    std::function<std::shared_ptr<void>(asio::io_context&, ReceiverAccess&)> scene;
    bool granted;
  };
  const std::vector<Case> cases = {
      {"no holds", [](auto&, auto&) { return std::shared_ptr<void>(); }, true},
      {"other shared holders", [](auto& io, auto& a) { return std::shared_ptr<void>(start(io, a.shared())); }, true},
      {"pairing claim", [](auto&, auto& a) { return std::make_shared<ReceiverEpoch>(a.bump_epoch(kPairingClaim)); },
       false},
      {"host-transition claim",
       [](auto&, auto& a) { return std::make_shared<ReceiverEpoch>(a.bump_epoch(kHostTransitionClaim)); }, false},
      {"a claim of a slot the watchers ignore",
       [](auto&, auto& a) { return std::make_shared<ReceiverEpoch>(a.bump_epoch(3)); }, true},
      {"exclusive of an ignored slot held",
       [](auto& io, auto& a) { return std::shared_ptr<void>(start(io, a.exclusive(4))); }, false},
      {"exclusive of an ignored slot waiting behind a reader",
       [](auto& io, auto& a) {
         auto reader = start(io, a.shared());
         auto writer = start(io, a.exclusive(4));
         return std::make_shared<std::pair<decltype(reader), decltype(writer)>>(reader, writer);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ReceiverAccess access;
    auto held = c.scene(io, access);
    auto guard = access.try_shared();
    EXPECT_EQ(guard.has_value(), c.granted);
    if (guard) {
      EXPECT_TRUE(guard->owns_lock());
    }
  }
}

TEST(ReceiverAccess, TriedSharedGuardReturnsItsPermitWhenDropped) {
  asio::io_context io;
  ReceiverAccess access;
  auto guard = access.try_shared();
  ASSERT_TRUE(guard.has_value());
  auto pairing = start(io, access.exclusive(kPairingClaim));
  EXPECT_FALSE(pairing->held.has_value());
  EXPECT_FALSE(access.try_shared().has_value());
  guard.reset();
  drain(io);
  EXPECT_TRUE(pairing->held.has_value());
  pairing->held.reset();
  EXPECT_TRUE(access.try_shared().has_value());
}

}  // namespace
}  // namespace quillfen::device::receiver_access
