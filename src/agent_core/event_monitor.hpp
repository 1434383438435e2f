// The input-event monitor: input is recorded only while a client keeps
// polling. A poll switches recording on and takes what was recorded; the
// monitor task switches it off again two ticks after the last poll and
// drops whatever nobody collected.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc/records.hpp"
#include "rt/notify.hpp"

namespace quillfen::agent_core::event_monitor {

enum class MonitorState : std::uint8_t { Idle = 0, Active = 1, Expiring = 2 };

inline constexpr std::size_t kCapacity = 256;

struct EventMonitorTimings {
  std::chrono::milliseconds period{3000};
};

class EventMonitor {
 public:
  MonitorState state() const;

  // The recorder's side: appends while recording, dropping the oldest
  // entry when full.
  void record(ipc::MonitorEvent event);
  // The input path's form: the ring is only tried; when the lock is busy
  // the entry is lost (false).
  bool try_record(ipc::MonitorEvent event) noexcept;
  // The poll's side: recording on, and every entry so far, oldest first.
  std::vector<ipc::MonitorEvent> poll();

  // One tick of the monitor task.
  void tick();
  // Its two halves: Active to Expiring or Expiring to Idle (true when this
  // call reached Idle), then the clearing, only while still Idle.
  bool advance();
  void discard_if_idle();

  // Completes once a poll has switched recording on (at once when one did
  // since the last wait).
  asio::awaitable<void> woken();

 private:
  rt::Notify polled_;
  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(MonitorState::Idle)};
  std::mutex mutex_;
  std::deque<ipc::MonitorEvent> events_;
};

// Ticks every period while recording, from the poll that switched it on;
// ticks that fell due while it was not scheduled run back to back. Idle, it
// sleeps until the next poll.
asio::awaitable<void> run(std::shared_ptr<EventMonitor> monitor, EventMonitorTimings timings = {});

}  // namespace quillfen::agent_core::event_monitor
