/*
 * Arbitrates access to a receiver with a shared/exclusive lock and a watched set of claim
 * counters. An exclusive user raises its counter before it waits for the lock, so subscribers can
 * see the demand and give way, and the `ReceiverEpoch` it gets lowers the counter again on
 * release. Counters rather than flags let several claims on one index overlap.
 */
#include "device/receiver_access.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace quillfen::device::receiver_access {

bool any_claimed(const ReceiverClaims& claims) noexcept {
  return std::ranges::any_of(claims, [](std::uint64_t n) { return n != 0; });
}

ReceiverEpoch& ReceiverEpoch::operator=(ReceiverEpoch&& o) noexcept {
  if (this != &o) {
    // The claim held so far is given back before the new one is taken over; without the self
    // check, a self-assignment would drop its own claim.
    release();
    claims_ = std::move(o.claims_);
    index_ = o.index_;
  }
  return *this;
}

void ReceiverEpoch::release() noexcept {
  // An emptied epoch does nothing, so a second release cannot lower the counter twice.
  if (!claims_) return;
  const std::uint8_t i = index_;
  claims_->send_modify([i](ReceiverClaims& c) { --c[i]; });
  claims_.reset();
}

bool capture_held(const ReceiverClaims& claims) noexcept {
  return claims[kPairingClaim] != 0 || claims[kHostTransitionClaim] != 0;
}

ReceiverAccess::ReceiverAccess() {
  // The receiver that comes with the channel goes at once; readers subscribe.
  auto [tx, rx] = rt::watch<ReceiverClaims>(ReceiverClaims{});
  state_ = std::make_shared<State>(std::move(tx));
}

asio::awaitable<SharedReceiverAccess> ReceiverAccess::shared() const {
  auto state = state_;  // the lock outlives a handle dropped while waiting
  co_return SharedReceiverAccess(co_await state->lock.shared());
}

std::optional<SharedReceiverAccess> ReceiverAccess::try_shared() const {
  // A first look that avoids taking the permit at all while a pairing or host transition claim is
  // up.
  if (capture_held(claims())) return std::nullopt;
  auto guard = state_->lock.try_shared();
  if (!guard) return std::nullopt;
  // A hold raised between the first look and the permit wins: it is waiting
  // for exactly this permit.
  if (capture_held(claims())) return std::nullopt;
  return SharedReceiverAccess(std::move(*guard));
}

asio::awaitable<ExclusiveReceiverAccess> ReceiverAccess::exclusive(std::uint8_t index) const {
  auto state = state_;
  // Raised before the wait, because shared holders may release only once they see the claim.
  ReceiverEpoch epoch = bump_epoch(index);
  auto guard = co_await state->lock.exclusive();
  co_return ExclusiveReceiverAccess(std::move(guard), std::move(epoch));
}

ReceiverEpoch ReceiverAccess::bump_epoch(std::uint8_t index) const {
  // Checked before the counter is touched, since the index goes straight into the claims.
  if (index >= kClaimCounters) {
    throw std::out_of_range(fmt::format("receiver claim index {} is out of range (0 to {})", index, kClaimCounters - 1));
  }
  rt::Watch<ReceiverClaims>::Sender token = state_->claims;
  token.send_modify([index](ReceiverClaims& c) { ++c[index]; });
  return ReceiverEpoch(std::move(token), index);
}

std::size_t ReceiverAccess::waiting() const { return state_->lock.waiting(); }

rt::Watch<ReceiverClaims>::Receiver ReceiverAccess::subscribe() const { return state_->claims.subscribe(); }

ReceiverClaims ReceiverAccess::claims() const { return *state_->claims.borrow(); }

}  // namespace quillfen::device::receiver_access
