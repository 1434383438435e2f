#include "hidpp/channel.hpp"

#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/unique_fd.hpp"
#include "hidpp/channel/internals.hpp"
#include "hidpp/channel/observation.hpp"
#include "log/log.hpp"
#include "rt/handover.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace quillfen::hidpp::channel {

namespace {

constexpr const char* kTarget = "hidpp::channel";

// The first min(len, 16) report bytes, with a passkey's digits masked.
std::string payload_text(std::span<const std::uint8_t> report) {
  const std::size_t n = std::min<std::size_t>(report.size(), 16);
  return report_bytes_text(report.first(n), 0, report.size() > 2 ? report[2] : 0);
}

// Whatever the channel still owns when its last reference is released on
// its own reader thread: the reader releases it, in teardown order, once it
// has left its loop.
struct Remains {
  std::shared_ptr<RawHidDevice> device;
  std::shared_ptr<ChannelObserver> observer;
  LeaseGuard lease;
  std::shared_ptr<pending::PendingTable> pending;
  std::shared_ptr<ListenerMap> listeners;

  void release_in_order() noexcept {
    device.reset();
    observer.reset();
    lease.release();
    pending.reset();
    listeners.reset();
  }
};

}  // namespace

std::string report_bytes_text(std::span<const std::uint8_t> bytes, std::size_t first_position, std::uint8_t sub_id) {
  const bool masked = sub_id == kPasskeySubId;
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    if (masked && first_position + i >= 4) out += '*';
    else out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

struct HidppChannel::ReaderShared {
  core::UniqueFd event_fd;         // the shutdown signal
  std::atomic<bool> faulted{false};
  std::optional<Remains> handoff;  // touched only on the reader thread

  ReaderShared() {
    event_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!event_fd) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ReaderShared(const ReaderShared&) = delete;
  ReaderShared& operator=(const ReaderShared&) = delete;

  void signal() noexcept {
    const std::uint64_t one = 1;
    ssize_t r;
    do {
      r = ::write(event_fd.get(), &one, sizeof one);
    } while (r < 0 && errno == EINTR);
  }
};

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

  void wake_writer() noexcept {
    wake.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  // Sleeps until `wake` moves on from `seen`.
  void sleep(std::uint32_t seen) noexcept {
    while (wake.load(std::memory_order_acquire) == seen) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    }
  }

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
  bool stop_within(std::chrono::nanoseconds bound) {
    std::deque<WriteJob> dropped;
    std::unique_lock lock(mutex);
    stop = true;
    dropped.swap(queue);
    const bool asleep = std::exchange(sleeping, false);
    if (asleep) wake_writer();
    return finished_changed.wait_for(lock, bound, [&] { return finished; });
  }
};

namespace {

// What the reader thread holds: never the channel itself.
struct ReaderContext {
  std::shared_ptr<RawHidDevice> device;
  std::shared_ptr<pending::PendingTable> pending;
  std::shared_ptr<ListenerMap> listeners;
  std::shared_ptr<HidppChannel::ReaderShared> shared;
  std::shared_ptr<ChannelObserver> observer;
};

void handle_report(ReaderContext& ctx, std::span<const std::uint8_t> report) {
  const auto message = HidppMessage::from_report(report);
  if (!message) {
    const bool foreign = !report.empty() && report[0] != kShortReportId && report[0] != kLongReportId;
    if (ctx.observer) {
      notify_channel_observer(*ctx.observer, TrafficEvent::report(foreign ? traffic_kind::DroppedForeign
                                                                          : traffic_kind::DroppedHidpp,
                                                                  report));
    }
    QF_TRACE(kTarget, "report not HID++ — dropped", {{"len", report.size()}, {"foreign", foreign}});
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
  QF_TRACE(kTarget, "raw report received",
           {{"len", report.size()},
            {"matched", answered},
            {"stale", match.stale},
            {"pending_count", match.pending_count},
            {"payload", payload_text(report)}});

  std::vector<NotificationListener> copies;
  {
    std::lock_guard lock(ctx.listeners->mutex);
    copies.reserve(ctx.listeners->listeners.size());
    for (const auto& [id, listener] : ctx.listeners->listeners) copies.push_back(listener);
  }
  for (const auto& listener : copies) {
    try {
      (*listener)(*message, answered);
    } catch (const std::exception& e) {
      log::report_panic(fmt::format("HID++ notification listener failed: {}", e.what()));
    } catch (...) {
      log::report_panic("HID++ notification listener failed");
    }
  }
}

// The node is gone for good: every listener is released, which is how its
// holders learn of it (a listener that feeds a queue closes it), and a
// listener registered later is released at once.
void release_listeners(ListenerMap& map) noexcept {
  std::unordered_map<std::uint32_t, NotificationListener> released;
  {
    std::lock_guard lock(map.mutex);
    map.node_gone = true;
    released.swap(map.listeners);
  }
}

void reader_loop(ReaderContext& ctx) {
  std::array<std::uint8_t, kLongReportLen> buffer{};
  bool poll_node = true;
  for (;;) {
    // The pending table's deadlines are kept here too, so a request's
    // timeout never waits on the executor that runs it.
    pollfd fds[3] = {{ctx.shared->event_fd.get(), POLLIN, 0},
                     {ctx.pending->timer_fd(), POLLIN, 0},
                     {ctx.device->poll_fd(), POLLIN, 0}};
    const int n = ::poll(fds, poll_node ? 3 : 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) return;  // shutdown
    if (fds[1].revents != 0) ctx.pending->expire(pending::Clock::now());
    if (!poll_node || fds[2].revents == 0) continue;

    const bool error_condition = (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    buffer.fill(0);
    std::size_t got = 0;
    auto read = ctx.device->read(buffer);
    if (!read) {
      QF_TRACE(kTarget, "read_report error", {{"error", read.error() ? read.error()->debug() : std::string()}});
    } else if (read->kind == ReadOutcome::Kind::Disconnected) {
      poll_node = false;  // no read will complete again: idle until teardown
      release_listeners(*ctx.listeners);
      continue;
    } else if (read->kind == ReadOutcome::Kind::Bytes) {
      got = std::min(read->len, buffer.size());
      handle_report(ctx, std::span<const std::uint8_t>(buffer.data(), got));
    }
    // A node that keeps reporting an error condition without delivering
    // anything would spin the reader: it leaves the poll set.
    if (error_condition && got == 0) {
      poll_node = false;
      release_listeners(*ctx.listeners);
    }
  }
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

// The writer thread: every node write, one at a time, in submission order.
// It holds the device, never the channel.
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
        QF_TRACE(kTarget, "write outcome after its request ended",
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

bool first_usage_in(const descriptor::Report& report, std::uint16_t max_first_id, std::uint16_t min_last_id) {
  if (report.fields.empty()) return false;
  const auto& field = report.fields.front();
  if (!field.array || field.usages.empty()) return false;
  const auto& first = field.usages.front();
  const auto& last = field.usages.back();
  return first.page == 0xFF00 && first.id <= max_first_id && last.id >= min_last_id;
}

const descriptor::Report* input_report_for(const descriptor::ReportDescriptor& desc, std::uint8_t id) {
  if (desc.input_reports.empty()) return nullptr;
  if (!desc.input_reports.front().report_id) return &desc.input_reports.front();
  for (const auto& r : desc.input_reports)
    if (r.report_id == id) return &r;
  return nullptr;
}

}  // namespace

ReportSupport report_support_from_descriptor(const descriptor::ReportDescriptor& desc) noexcept {
  ReportSupport support;
  if (const auto* r = input_report_for(desc, kShortReportId)) support.short_supported = first_usage_in(*r, 1, 1);
  if (const auto* r = input_report_for(desc, kLongReportId)) support.long_supported = first_usage_in(*r, 2, 2);
  return support;
}

NotificationListener make_listener(std::function<void(const HidppMessage&, bool)> fn) {
  return std::make_shared<const std::function<void(const HidppMessage&, bool)>>(std::move(fn));
}

NotificationListener insert_listener(ListenerMap& map, std::uint32_t id, NotificationListener listener) {
  std::lock_guard lock(map.mutex);
  if (map.node_gone) return listener;
  auto [it, inserted] = map.listeners.try_emplace(id, listener);
  if (inserted) return nullptr;
  NotificationListener previous = std::move(it->second);
  it->second = std::move(listener);
  return previous;
}

void unsubscribe(const std::weak_ptr<ListenerMap>& weak, std::uint32_t id) {
  auto map = weak.lock();
  if (!map) return;
  NotificationListener removed;
  {
    std::lock_guard lock(map->mutex);
    auto it = map->listeners.find(id);
    if (it == map->listeners.end()) return;
    removed = std::move(it->second);
    map->listeners.erase(it);
  }
  // Released outside the lock: a listener may hold the channel's last
  // reference, whose teardown waits for a reader that may want this lock.
}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& o) noexcept {
  if (this != &o) {
    unsubscribe(map_, id_);
    map_ = std::move(o.map_);
    o.map_.reset();
    id_ = o.id_;
  }
  return *this;
}

ListenerRegistration::~ListenerRegistration() { unsubscribe(map_, id_); }

ListenerRegistration HidppChannel::add_listener(NotificationListener listener) {
  const std::uint32_t id = Internals::take_listener_id(*this);
  NotificationListener replaced = insert_listener(*listeners_, id, std::move(listener));
  return ListenerRegistration(listeners_, id);
}

std::expected<std::unique_ptr<HidppChannel>, Error> open_channel(std::unique_ptr<RawHidDevice> device,
                                                                 std::shared_ptr<ChannelObserver> observer,
                                                                 Timings timings) {
  ReportSupport support;
  if (auto stated = device->report_support()) {
    support = *stated;
  } else {
    auto bytes = device->read_report_descriptor();
    if (!bytes) return std::unexpected(Error::implementation(std::move(bytes.error())));
    auto parsed = descriptor::parse(*bytes);
    if (!parsed) return std::unexpected(Error::report_descriptor(std::move(parsed.error())));
    support = report_support_from_descriptor(*parsed);
  }
  if (!support.short_supported && !support.long_supported) {
    return std::unexpected(Error::hidpp_not_supported());
  }

  std::unique_ptr<HidppChannel> channel(new HidppChannel());
  channel->vendor_id_ = device->vendor_id();
  channel->product_id_ = device->product_id();
  channel->short_supported_ = support.short_supported;
  channel->long_supported_ = support.long_supported;
  channel->timings_ = timings;
  channel->observer_ = std::move(observer);
  channel->device_ = std::shared_ptr<RawHidDevice>(std::move(device));
  channel->reader_shared_ = std::make_shared<HidppChannel::ReaderShared>();
  channel->pending_ = std::make_shared<pending::PendingTable>(timings.park_duration);
  channel->listeners_ = std::make_shared<ListenerMap>();

  ReaderContext ctx{channel->device_, channel->pending_, channel->listeners_, channel->reader_shared_,
                    channel->observer_};
  channel->writer_shared_ = std::make_shared<HidppChannel::WriterShared>();
  try {
    channel->reader_ = std::thread(reader_main, std::move(ctx));
    channel->writer_ = std::thread(writer_main, channel->device_, channel->pending_, channel->observer_,
                                  channel->writer_shared_);
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
  return channel;
}

HidppChannel::~HidppChannel() {
  if (writer_.joinable()) {
    // A write the node holds must not hold teardown: past the bound the
    // writer is left to end on its own when that write returns.
    if (writer_shared_->stop_within(timings_.teardown_bound)) {
      writer_.join();
    } else {
      writer_.detach();
    }
  }
  if (reader_shared_) reader_shared_->signal();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      // Released from a listener or the observer on our own reader thread:
      // joining would wait for ourselves. The reader releases the rest, in
      // the same order, once it has left its loop.
      reader_shared_->handoff.emplace(Remains{std::move(device_), std::move(observer_),
                                              software_id_mode_.take_guard(), std::move(pending_),
                                              std::move(listeners_)});
      reader_.detach();
      return;
    }
    reader_.join();
    if (reader_shared_->faulted) log::report_panic("HID++ channel reader ended through an internal fault");
  }
  device_.reset();
  observer_.reset();
  software_id_mode_.take_guard().release();
  pending_.reset();
  listeners_.reset();
}

std::optional<HidppMessage> HidppChannel::fit_report_kind(const HidppMessage& message) const noexcept {
  HidppMessage m = message;
  if (m.is_short() && !short_supported_ && long_supported_) m = m.to_long();
  if (m.is_short() ? !short_supported_ : !long_supported_) return std::nullopt;
  return m;
}

struct HidppChannel::WriterAccess {
  // Frames the message and queues it.
  static void submit(HidppChannel& channel, const HidppMessage& message, std::optional<std::uint64_t> request_id,
                     std::optional<rt::OneshotSender<WriteResult>> done, std::weak_ptr<WriteFailure> failure) {
    WriteJob job;
    std::array<std::uint8_t, kLongReportLen> frame{};
    job.len = message.frame(frame);
    std::copy_n(frame.begin(), job.len, job.frame.begin());
    job.request_id = request_id;
    queue(channel, std::move(job), std::move(done), std::move(failure));
  }

  static void queue(HidppChannel& channel, WriteJob job, std::optional<rt::OneshotSender<WriteResult>> done,
                    std::weak_ptr<WriteFailure> failure) {
    job.done = std::move(done);
    job.failure = std::move(failure);
    channel.writer_shared_->submit(std::move(job));
  }
};

asio::awaitable<std::expected<void, Error>> HidppChannel::write_report(HidppMessage message,
                                                                       std::optional<std::uint64_t> request_id) {
  auto [done_tx, done_rx] = rt::oneshot<WriteResult>();
  WriterAccess::submit(*this, message, request_id, std::move(done_tx), {});
  std::optional<WriteResult> written = co_await done_rx.recv();
  if (!written) co_return std::unexpected(Error::implementation(make_raw_error("WriterStopped", "the channel's writer has stopped")));
  if (!*written) co_return std::unexpected(Error::implementation(std::move(written->error())));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::size_t, Error>> HidppChannel::write_raw_report(std::vector<std::uint8_t> report) {
  if (report.empty() || report.size() > kMaxRawReportLen) {
    co_return std::unexpected(Error::invalid_raw_report_length(report.size()));
  }
  WriteJob job;
  std::copy(report.begin(), report.end(), job.frame.begin());
  job.len = report.size();
  job.raw = true;
  auto [done_tx, done_rx] = rt::oneshot<WriteResult>();
  WriterAccess::queue(*this, std::move(job), std::move(done_tx), {});
  // A write still queued when the timer fires is withdrawn with the receiver.
  std::optional<std::optional<WriteResult>> written = co_await rt::with_timeout(timings_.raw_write_timeout, done_rx.recv());
  if (!written) co_return std::unexpected(Error::timeout());
  if (!*written) co_return std::unexpected(Error::implementation(make_raw_error("WriterStopped", "the channel's writer has stopped")));
  if (!**written) co_return std::unexpected(Error::implementation(std::move((*written)->error())));
  co_return ***written;
}

asio::awaitable<std::expected<void, Error>> HidppChannel::send(HidppMessage message) {
  const auto fitted = fit_report_kind(message);
  if (!fitted) co_return std::unexpected(Error::message_type_not_supported());
  co_return co_await write_report(*fitted, std::nullopt);
}

namespace {

// Admission, write and reply wait, each bounded by the entry's deadline,
// which the reader keeps.
asio::awaitable<RequestOutcome> exchange(std::shared_ptr<HidppChannel> channel, pending::InFlightRequest entry,
                                         pending::ReplyReceiver reply_rx, HidppMessage message) {
  std::optional<pending::PendingGuard> guard =
      co_await pending::PendingTable::acquire(HidppChannel::Internals::pending(*channel), std::move(entry),
                                              std::move(reply_rx));
  if (!guard) co_return RequestOutcome{RequestOutcome::TimedOut{}};
  // Ending the exchange drops `failure`, which withdraws a write the writer
  // has not reached yet.
  auto failure = std::make_shared<WriteFailure>();
  HidppChannel::WriterAccess::submit(*channel, message, guard->request_id(), std::nullopt, failure);
  // A failed write parks the entry (owing 1) and closes the reply slot.
  pending::WaitedReply waited = co_await pending::PendingGuard::wait_reply(std::move(*guard));
  if (waited.reply) co_return RequestOutcome{RequestOutcome::Response{*waited.reply}};
  if (waited.timed_out) co_return RequestOutcome{RequestOutcome::TimedOut{}};
  RawErrorPtr error;
  {
    std::lock_guard lock(failure->mutex);
    error = std::move(failure->error);
  }
  if (error) co_return RequestOutcome{RequestOutcome::Failed{Error::implementation(std::move(error))}};
  co_return RequestOutcome{RequestOutcome::NoResponse{}};
}

}  // namespace

asio::awaitable<std::expected<HidppMessage, Error>> HidppChannel::request(std::shared_ptr<HidppChannel> channel,
                                                                          HidppMessage message,
                                                                          pending::ReplyMatcher matcher,
                                                                          bool idempotent) {
  const auto fitted = channel->fit_report_kind(message);
  if (!fitted) co_return std::unexpected(Error::message_type_not_supported());
  message = *fitted;

  QF_TRACE(kTarget, "hidpp request",
           {{"dev", message.byte(0)}, {"feat", message.byte(1)}, {"func", message.byte(2)}});
  const std::uint64_t id = channel->take_request_id();
  OutcomeReporter reporter(channel->observer(), id);
  // The reader ends the request at this deadline, admission included.
  const auto deadline =
      pending::Clock::now() + std::chrono::ceil<pending::Clock::duration>(channel->timings().reply_timeout);
  auto [entry, reply_rx] = pending::make_entry(std::move(matcher), id, message, idempotent, deadline);
  entry.awaiting_write = true;  // the writer clears it as it hands the report over

  RequestOutcome outcome = co_await exchange(channel, std::move(entry), std::move(reply_rx), message);
  co_return reporter.record_outcome(std::move(outcome), message.byte(0), message.byte(1));
}

asio::awaitable<std::expected<HidppMessage, Error>> HidppChannel::request_echoed(
    std::shared_ptr<HidppChannel> channel, HidppMessage message, pending::ReplyMatcher matcher, bool idempotent) {
  return request(std::move(channel), message, std::move(matcher), idempotent);
}

}  // namespace quillfen::hidpp::channel
