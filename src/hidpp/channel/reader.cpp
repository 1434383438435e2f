#include "hidpp/channel/reader.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <span>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "hidpp/channel/internals.hpp"
#include "hidpp/channel/observation.hpp"
#include "hidpp/channel/pending.hpp"
#include "log/log.hpp"

namespace quillfen::hidpp::channel {

namespace {

// The first min(len, 16) report bytes, with a passkey's digits masked.
std::string payload_text(std::span<const std::uint8_t> report) {
  const std::size_t n = std::min<std::size_t>(report.size(), 16);
  return report_bytes_text(report.first(n), 0, report.size() > 2 ? report[2] : 0);
}

void handle_report(ReaderContext& ctx, std::span<const std::uint8_t> report) {
  const auto message = HidppMessage::from_report(report);
  if (!message) {
    const bool foreign = !report.empty() && report[0] != kShortReportId && report[0] != kLongReportId;
    if (ctx.observer) {
      notify_channel_observer(*ctx.observer, TrafficEvent::report(foreign ? traffic_kind::DroppedForeign
                                                                          : traffic_kind::DroppedHidpp,
                                                                  report));
    }
    QF_TRACE(kChannelTarget, "report not HID++ — dropped", {{"len", report.size()}, {"foreign", foreign}});
    return;
  }

  pending::Claim claim = ctx.pending->claim_reply(*message);
  const pending::MatchResult& match = claim.result;
  const bool answered = match.matched.has_value();
  if (ctx.observer) {
    notify_channel_observer(*ctx.observer, TrafficEvent::report(traffic_kind::Incoming, report, match.matched));
  }
  // Handed over only now, so that a request's outcome never reaches the
  // observer before the reply that ended it.
  if (claim.slot) claim.slot->send(*message);
  QF_TRACE(kChannelTarget, "raw report received",
           {{"len", report.size()},
            {"matched", answered},
            {"stale", match.stale},
            {"pending_count", match.pending_count},
            {"payload", payload_text(report)}});

  notify_listeners(*ctx.listeners, *message, answered);
}

enum ReaderSource : std::uint32_t { kReaderShutdown, kReaderDeadline, kReaderNode };

void add_to_reader_set(int epoll, int fd, ReaderSource source) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = source;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

void reader_loop(ReaderContext& ctx) {
  std::array<std::uint8_t, kLongReportLen> buffer{};
  // A set registered once: a wait then costs no registration of each
  // descriptor, as a poll of all three would on every report.
  const core::UniqueFd& epoll = ctx.shared->wait_set;
  add_to_reader_set(epoll.get(), ctx.shared->event_fd.get(), kReaderShutdown);
  // The pending table's deadlines are kept here too, so a request's
  // timeout never waits on the executor that runs it.
  add_to_reader_set(epoll.get(), ctx.pending->timer_fd(), kReaderDeadline);
  bool poll_node = ctx.device->poll_fd() >= 0;
  if (poll_node) add_to_reader_set(epoll.get(), ctx.device->poll_fd(), kReaderNode);
  const auto leave_node = [&] {
    poll_node = false;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, ctx.device->poll_fd(), nullptr);
  };
  for (;;) {
    std::array<epoll_event, 3> events{};
    const int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "epoll_wait");
    }
    std::uint32_t ready[3] = {0, 0, 0};
    for (int i = 0; i < n; ++i) ready[events[i].data.u32] = events[i].events;
    if (ready[kReaderShutdown] != 0) return;
    if (ready[kReaderDeadline] != 0) ctx.pending->expire(pending::Clock::now());
    if (!poll_node || ready[kReaderNode] == 0) continue;

    const bool error_condition = (ready[kReaderNode] & (EPOLLERR | EPOLLHUP)) != 0;
    buffer.fill(0);
    std::size_t got = 0;
    auto read = ctx.device->read(buffer);
    if (!read) {
      QF_TRACE(kChannelTarget, "read_report error", {{"error", read.error() ? read.error()->debug() : std::string()}});
    } else if (read->kind == ReadOutcome::Kind::Disconnected) {
      leave_node();  // no read will complete again: idle until teardown
      release_listeners(*ctx.listeners);
      continue;
    } else if (read->kind == ReadOutcome::Kind::Bytes) {
      got = std::min(read->len, buffer.size());
      handle_report(ctx, std::span<const std::uint8_t>(buffer.data(), got));
    }
    // A node that keeps reporting an error condition without delivering
    // anything would spin the reader: it leaves the wait set.
    if (error_condition && got == 0) {
      leave_node();
      release_listeners(*ctx.listeners);
    }
  }
}

}  // namespace

void Remains::release_in_order() noexcept {
  device.reset();
  observer.reset();
  lease.release();
  pending.reset();
  listeners.reset();
}

HidppChannel::ReaderShared::ReaderShared() {
  event_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!event_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  // Made here rather than on the reader, so that running out of
  // descriptors fails the channel's opening instead of its reader.
  wait_set.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!wait_set) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

void HidppChannel::ReaderShared::signal() noexcept {
  const std::uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(event_fd.get(), &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void reader_main(ReaderContext ctx) noexcept {
  auto shared = ctx.shared;
  try {
    reader_loop(ctx);
  } catch (const std::exception& e) {
    shared->faulted = true;
    log::report_panic(fmt::format("HID++ channel reader failed: {}", e.what()));
  } catch (...) {
    shared->faulted = true;
    log::report_panic("HID++ channel reader failed");
  }
  // Nobody keeps the deadlines now: no request may wait for ever.
  if (shared->faulted && ctx.pending) ctx.pending->stop_clock();
  ctx = ReaderContext{};
  if (shared->handoff) {
    shared->handoff->release_in_order();
    shared->handoff.reset();
  }
}

}  // namespace quillfen::hidpp::channel
