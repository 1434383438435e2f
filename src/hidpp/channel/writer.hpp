// The channel's writer thread: every node write, one at a time, in
// submission order, so that no executor thread ever sits in a node write.
// It holds the device, never the channel.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "hidpp/channel.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::hidpp::channel {

// The bytes the node took, or its error.
using WriteResult = std::expected<std::size_t, RawErrorPtr>;

// A request's write failure, left for the request by the writer thread. On
// success the writer leaves nothing and wakes nobody: the request waits only
// for its reply, which is what keeps a request to one wake-up of its
// executor.
struct WriteFailure {
  std::mutex mutex;
  RawErrorPtr error;
};

// One framed report waiting for the writer thread. Either `done` (a write
// awaited for its outcome) or `failure` (a request's write) is set; either
// way, a job whose waiter has gone is withdrawn.
struct WriteJob {
  std::array<std::uint8_t, kMaxRawReportLen> frame{};
  std::size_t len = 0;
  bool raw = false;  // a raw report: written through the counting write
  std::optional<std::uint64_t> request_id;
  std::optional<rt::OneshotSender<WriteResult>> done;
  std::weak_ptr<WriteFailure> failure;
};

struct HidppChannel::WriterShared {
  std::mutex mutex;
  std::deque<WriteJob> queue;
  bool stop = false;
  bool sleeping = false;  // the writer waits on `wake` (under `mutex`)
  // Bumped to wake a sleeping writer: one futex word, so a submit costs at
  // most one wake syscall and only when the writer sleeps.
  std::atomic<std::uint32_t> wake{0};
  std::condition_variable finished_changed;
  bool finished = false;  // the writer thread has left its loop

  void wake_writer() noexcept;

  // Sleeps until `wake` moves on from `seen`.
  void sleep(std::uint32_t seen) noexcept;

  void submit(WriteJob job) {
    bool asleep;
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(job));
      asleep = std::exchange(sleeping, false);
    }
    if (asleep) wake_writer();
  }

  // Tells the writer to end and waits for it at most `bound`; true when it
  // has ended. Jobs it had not reached are dropped (their waiters see the
  // writer gone).
  bool stop_within(std::chrono::nanoseconds bound);
};

// The writer thread's body, until `stop_within`; the node closes at its end
// when the channel has already gone.
void writer_main(std::shared_ptr<RawHidDevice> device, std::shared_ptr<pending::PendingTable> pending,
                 std::shared_ptr<ChannelObserver> observer,
                 std::shared_ptr<HidppChannel::WriterShared> shared) noexcept;

}  // namespace quillfen::hidpp::channel
