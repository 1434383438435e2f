// Receiver access: the process-wide read-write lock over receiver I/O.
// Ordinary device exchanges hold it shared; pairing, unpairing and a host
// transition hold it exclusively. Each exclusive acquisition also raises a
// claim counter, published through a watch, from before it starts to wait
// until its guard goes, so long-running watchers can step aside in time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "rt/rwlock.hpp"
#include "rt/watch.hpp"

namespace quillfen::device::receiver_access {

inline constexpr std::size_t kClaimCounters = 6;
// Counter 0: pairing or unpairing asked for over IPC; 1: a host transition.
inline constexpr std::uint8_t kPairingClaim = 0;
inline constexpr std::uint8_t kHostTransitionClaim = 1;

using ReceiverClaims = std::array<std::uint64_t, kClaimCounters>;

// Whether any exclusive hold is pending or held.
bool any_claimed(const ReceiverClaims& claims) noexcept;

// Whether a pairing or host-transition hold is pending or held: the capture
// watchers give their receivers up while it is.
bool capture_held(const ReceiverClaims& claims) noexcept;

// The token of one claim; dropping it lowers its counter again.
class ReceiverEpoch {
 public:
  ReceiverEpoch(ReceiverEpoch&&) noexcept = default;
  ReceiverEpoch& operator=(ReceiverEpoch&& o) noexcept;
  ReceiverEpoch(const ReceiverEpoch&) = delete;
  ReceiverEpoch& operator=(const ReceiverEpoch&) = delete;
  ~ReceiverEpoch() { release(); }

  std::uint8_t index() const noexcept { return index_; }

 private:
  friend class ReceiverAccess;
  ReceiverEpoch(rt::Watch<ReceiverClaims>::Sender claims, std::uint8_t index)
      : claims_(std::make_unique<rt::Watch<ReceiverClaims>::Sender>(std::move(claims))), index_(index) {}
  void release() noexcept;

  std::unique_ptr<rt::Watch<ReceiverClaims>::Sender> claims_;  // empty once moved from
  std::uint8_t index_ = 0;
};

class SharedReceiverAccess {
 public:
  explicit SharedReceiverAccess(rt::AsyncRwLock::SharedGuard guard) : guard_(std::move(guard)) {}
  bool owns_lock() const noexcept { return guard_.owns_lock(); }

 private:
  rt::AsyncRwLock::SharedGuard guard_;
};

class ExclusiveReceiverAccess {
 public:
  ExclusiveReceiverAccess(rt::AsyncRwLock::ExclusiveGuard guard, ReceiverEpoch epoch)
      : epoch_(std::move(epoch)), guard_(std::move(guard)) {}
  ExclusiveReceiverAccess(ExclusiveReceiverAccess&&) noexcept = default;
  ExclusiveReceiverAccess& operator=(ExclusiveReceiverAccess&&) noexcept = default;

  bool owns_lock() const noexcept { return guard_.owns_lock(); }
  std::uint8_t index() const noexcept { return epoch_.index(); }

 private:
  // Declared first so it goes last: a watcher that sees the counter fall
  // finds the lock already free.
  ReceiverEpoch epoch_;
  rt::AsyncRwLock::ExclusiveGuard guard_;
};

// A shared handle: clones refer to the same lock and counters.
class ReceiverAccess {
 public:
  ReceiverAccess();

  // Waits as long as needed, behind any exclusive acquisition already
  // waiting. Never fails.
  asio::awaitable<SharedReceiverAccess> shared() const;

  // Without waiting: none while a pairing or host-transition hold is pending
  // or held, or when the lock cannot be shared at once.
  std::optional<SharedReceiverAccess> try_shared() const;

  // Raises counter `index` before it waits; dropping the pending acquisition
  // lowers it again. A holder of shared access must not call this: it would
  // wait for itself. std::out_of_range for an index past the counters.
  asio::awaitable<ExclusiveReceiverAccess> exclusive(std::uint8_t index) const;

  // Raises counter `index` and gives its token. Never waits.
  // std::out_of_range for an index past the counters.
  ReceiverEpoch bump_epoch(std::uint8_t index) const;

  // Acquisitions queued for the lock now, shared or exclusive.
  std::size_t waiting() const;

  // A receiver of the counters, at their current value.
  rt::Watch<ReceiverClaims>::Receiver subscribe() const;
  ReceiverClaims claims() const;

 private:
  struct State {
    rt::AsyncRwLock lock;
    rt::Watch<ReceiverClaims>::Sender claims;
    explicit State(rt::Watch<ReceiverClaims>::Sender s) : claims(std::move(s)) {}
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::device::receiver_access
