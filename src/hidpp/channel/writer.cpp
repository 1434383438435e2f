#include "hidpp/channel/writer.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <span>
#include <string>

#include <fmt/format.h>

#include "hidpp/channel/internals.hpp"
#include "hidpp/channel/observation.hpp"
#include "log/log.hpp"

namespace quillfen::hidpp::channel {

void HidppChannel::WriterShared::wake_writer() noexcept {
  wake.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void HidppChannel::WriterShared::sleep(std::uint32_t seen) noexcept {
  while (wake.load(std::memory_order_acquire) == seen) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  }
}

bool HidppChannel::WriterShared::stop_within(std::chrono::nanoseconds bound) {
  std::deque<WriteJob> dropped;
  std::unique_lock lock(mutex);
  stop = true;
  dropped.swap(queue);
  const bool asleep = std::exchange(sleeping, false);
  if (asleep) wake_writer();
  return finished_changed.wait_for(lock, bound, [&] { return finished; });
}

void writer_main(std::shared_ptr<RawHidDevice> device, std::shared_ptr<pending::PendingTable> pending,
                 std::shared_ptr<ChannelObserver> observer,
                 std::shared_ptr<HidppChannel::WriterShared> shared) noexcept {
  try {
    for (;;) {
      WriteJob job;
      {
        std::unique_lock lock(shared->mutex);
        if (shared->stop) break;
        if (shared->queue.empty()) {
          shared->sleeping = true;
          const std::uint32_t seen = shared->wake.load(std::memory_order_acquire);
          lock.unlock();
          shared->sleep(seen);
          continue;
        }
        job = std::move(shared->queue.front());
        shared->queue.pop_front();
      }
      // Its request ended (timed out, dropped) before the writer got here:
      // a report written now could only answer somebody else.
      if (job.done ? job.done->is_closed() : job.failure.expired()) continue;
      const std::span<const std::uint8_t> bytes(job.frame.data(), job.len);
      // Reported here, not when queued: a withdrawn job never reaches the
      // node. Before the write, so a write that fails is still seen.
      if (observer) notify_channel_observer(*observer, TrafficEvent::report(traffic_kind::Outgoing, bytes, job.request_id));
      // Only now may the request take a reply: whatever came with its header
      // before cannot answer a report the node has not seen. Before the
      // write, as the reply may be read before the write returns.
      if (job.request_id) pending->mark_written(*job.request_id);
      WriteResult result = job.raw ? device->write_counted(bytes) : WriteResult(job.len);
      if (!job.raw) {
        if (auto written = device->write(bytes); !written) result = std::unexpected(std::move(written.error()));
      }
      const bool ok = result.has_value();
      std::string error = ok || !result.error() ? std::string() : result.error()->debug();
      bool delivered = false;
      if (job.done) {
        delivered = job.done->send(std::move(result));
      } else if (auto failure = job.failure.lock()) {
        delivered = true;
        if (!ok) {
          {
            std::lock_guard lock(failure->mutex);
            failure->error = std::move(result.error());
          }
          // Closes the request's reply slot: it wakes and finds the failure.
          pending->cancel(*job.request_id);
        }
      }
      if (!delivered) {
        QF_TRACE(kChannelTarget, "write outcome after its request ended",
                 {{"request_id", job.request_id.value_or(0)},
                  {"ok", ok},
                  {"error", error}});
      }
    }
  } catch (const std::exception& e) {
    log::report_panic(fmt::format("HID++ channel writer failed: {}", e.what()));
  } catch (...) {
    log::report_panic("HID++ channel writer failed");
  }
  pending.reset();
  observer.reset();
  device.reset();  // the node closes here when the channel has already gone
  {
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
  }
  shared->finished_changed.notify_all();
}

}  // namespace quillfen::hidpp::channel
