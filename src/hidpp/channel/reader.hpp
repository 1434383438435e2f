// The channel's reader thread: it waits (epoll) on the node, the pending
// table's deadline timer and a shutdown eventfd, hands each reply to its request
// and every HID++ report to the listeners. It holds no reference to its
// channel.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "core/unique_fd.hpp"
#include "hidpp/channel.hpp"

namespace quillfen::hidpp::channel {

// Whatever the channel still owns when its last reference is released on
// its own reader thread: the reader releases it, in teardown order, once it
// has left its loop.
struct Remains {
  std::shared_ptr<RawHidDevice> device;
  std::shared_ptr<ChannelObserver> observer;
  LeaseGuard lease;
  std::shared_ptr<pending::PendingTable> pending;
  std::shared_ptr<ListenerMap> listeners;

  void release_in_order() noexcept;
};

struct HidppChannel::ReaderShared {
  core::UniqueFd event_fd;         // the shutdown signal
  core::UniqueFd wait_set;         // the reader's epoll set, made with the channel
  std::atomic<bool> faulted{false};
  std::optional<Remains> handoff;  // touched only on the reader thread

  ReaderShared();
  ReaderShared(const ReaderShared&) = delete;
  ReaderShared& operator=(const ReaderShared&) = delete;

  void signal() noexcept;
};

// What the reader thread holds: never the channel itself.
struct ReaderContext {
  std::shared_ptr<RawHidDevice> device;
  std::shared_ptr<pending::PendingTable> pending;
  std::shared_ptr<ListenerMap> listeners;
  std::shared_ptr<HidppChannel::ReaderShared> shared;
  std::shared_ptr<ChannelObserver> observer;
};

// The reader thread's body: runs until the shutdown signal, then releases
// what it holds (and a handed-off `Remains`).
void reader_main(ReaderContext ctx) noexcept;

}  // namespace quillfen::hidpp::channel
