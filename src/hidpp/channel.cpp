/*
 * Opens, runs and tears down a HID++ channel. Opening settles which report kinds the node carries,
 * then starts a reader and a writer thread over shared state. A request enters the pending table
 * before its report is queued, so even an immediate reply finds its entry waiting. Plain and raw
 * writes skip the table and await only the writer's result. Destruction deals with the writer
 * first, then the reader, and lets go of the shared state last.
 */
#include "hidpp/channel.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "hidpp/channel/descriptor.hpp"
#include "hidpp/channel/internals.hpp"
#include "hidpp/channel/observation.hpp"
#include "hidpp/channel/reader.hpp"
#include "hidpp/channel/writer.hpp"
#include "log/log.hpp"
#include "rt/handover.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace quillfen::hidpp::channel {

std::string report_bytes_text(std::span<const std::uint8_t> bytes, std::size_t first_position, std::uint8_t sub_id) {
  const bool masked = sub_id == kPasskeySubId;
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    // Masking goes by position in the whole report, not by index in the span. With
    // `first_position` 2, the passkey bytes {7, 1, 9, 9} sit at positions 2 to 5 and print as [7,
    // 1, *, *], so a wrong `first_position` would expose digits.
    if (masked && first_position + i >= 4) out += '*';
    else out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

ListenerRegistration HidppChannel::add_listener(NotificationListener listener) {
  const std::uint32_t id = Internals::take_listener_id(*this);
  // Holding any displaced listener in a local puts off its destruction, which may run its owner's
  // code, until the insertion has returned.
  NotificationListener replaced = insert_listener(*listeners_, id, std::move(listener));
  return ListenerRegistration(listeners_, id);
}

std::expected<std::unique_ptr<HidppChannel>, Error> open_channel(std::unique_ptr<RawHidDevice> device,
                                                                 std::shared_ptr<ChannelObserver> observer,
                                                                 Timings timings) {
  ReportSupport support;
  // A device that states its support is taken at its word, and its descriptor is never read. The
  // descriptor path is only for devices that return no statement, and there a failed read or parse
  // ends the open.
  if (auto stated = device->report_support()) {
    support = *stated;
  } else {
    auto bytes = device->read_report_descriptor();
    if (!bytes) return std::unexpected(Error::implementation(std::move(bytes.error())));
    auto parsed = descriptor::parse(*bytes);
    if (!parsed) return std::unexpected(Error::report_descriptor(std::move(parsed.error())));
    support = descriptor::report_support_from_descriptor(*parsed);
  }
  if (!support.short_supported && !support.long_supported) {
    return std::unexpected(Error::hidpp_not_supported());
  }

  // The constructor is private, so `make_unique` cannot reach it; this function is a friend. From
  // here on an early exit runs the channel's destructor, which therefore has to cope with threads
  // that never started.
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
  // If the second thread fails to start, unwinding destroys the channel: its destructor finds no
  // writer to join, then signals and joins the reader already running. Callers see this failure as
  // an exception, not as an `Error`.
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
      // Detaching is required before returning, because destroying a joinable `std::thread` ends
      // the process. The handoff is filled on the reader's own thread, so the reader cannot look
      // at it half-filled.
      reader_.detach();
      return;
    }
    reader_.join();
    // The check follows the join, which makes the reader's last write to `faulted` visible here.
    if (reader_shared_->faulted) log::report_panic("HID++ channel reader ended through an internal fault");
  }
  // Left to the language, members would go in reverse order of declaration, with the software-id
  // mode ahead of the device. The explicit resets impose the intended order. They drop only this
  // channel's references: a detached writer can still keep the device alive.
  device_.reset();
  observer_.reset();
  software_id_mode_.take_guard().release();
  pending_.reset();
  listeners_.reset();
}

std::optional<HidppMessage> HidppChannel::fit_report_kind(const HidppMessage& message) const noexcept {
  HidppMessage m = message;
  // Messages are only ever widened. On a long-only channel a short message becomes long and passes
  // the next check; on a short-only channel a long message gives none, since it is never cut down.
  if (m.is_short() && !short_supported_ && long_supported_) m = m.to_long();
  if (m.is_short() ? !short_supported_ : !long_supported_) return std::nullopt;
  return m;
}

struct HidppChannel::WriterAccess {
  // Frames the message and queues it.
  static void submit(HidppChannel& channel, const HidppMessage& message, std::optional<std::uint64_t> request_id,
                     std::optional<rt::OneshotSender<WriteResult>> done, std::weak_ptr<WriteFailure> failure) {
    WriteJob job;
    // The buffer has room for the longer kind; `job.len` tells how much of it counts, so a short
    // message leaves the tail unused.
    std::array<std::uint8_t, kLongReportLen> frame{};
    job.len = message.frame(frame);
    std::copy_n(frame.begin(), job.len, job.frame.begin());
    job.request_id = request_id;
    queue(channel, std::move(job), std::move(done), std::move(failure));
  }

  // Callers pass one of two ways to learn the result: plain and raw writes give `done` and await
  // it, while a request gives `failure`, which expires once its exchange ends.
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
  // No timer bounds this wait, unlike the raw write's, so the caller waits for as long as the node
  // holds the report. An empty result means the sender went away without reporting.
  std::optional<WriteResult> written = co_await done_rx.recv();
  if (!written) co_return std::unexpected(Error::implementation(make_raw_error("WriterStopped", "the channel's writer has stopped")));
  if (!*written) co_return std::unexpected(Error::implementation(std::move(written->error())));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::size_t, Error>> HidppChannel::write_raw_report(std::vector<std::uint8_t> report) {
  // Lengths 0 and 65 are refused, 1 and 64 pass, all before anything is copied or queued.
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
  // The layers are peeled from the outside in: no outer value means the timer fired, no middle
  // value that the writer went away, and an inner error that the node refused. A timeout does not
  // prove the report was not sent, as the writer may already have begun it.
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
  // Without a guard the deadline passed during admission, and nothing has been queued for the
  // node.
  if (!guard) co_return RequestOutcome{RequestOutcome::TimedOut{}};
  // Ending the exchange drops `failure`, which withdraws a write the writer
  // has not reached yet.
  auto failure = std::make_shared<WriteFailure>();
  HidppChannel::WriterAccess::submit(*channel, message, guard->request_id(), std::nullopt, failure);
  // A failed write parks the entry (owing 1) and closes the reply slot.
  pending::WaitedReply waited = co_await pending::PendingGuard::wait_reply(std::move(*guard));
  // The reply is tested first, so it wins over the other endings.
  if (waited.reply) co_return RequestOutcome{RequestOutcome::Response{*waited.reply}};
  if (waited.timed_out) co_return RequestOutcome{RequestOutcome::TimedOut{}};
  RawErrorPtr error;
  {
    // The writer thread fills this slot, hence the lock. An empty slot here means the wait ended
    // without a reply, a timeout or a write error, and the request counts as unanswered.
    std::lock_guard lock(failure->mutex);
    error = std::move(failure->error);
  }
  if (error) co_return RequestOutcome{RequestOutcome::Failed{Error::implementation(std::move(error))}};
  co_return RequestOutcome{RequestOutcome::NoResponse{}};
}

}  // namespace

// Taking the shared pointer by value keeps the channel alive in the coroutine frame while the
// request is suspended.
asio::awaitable<std::expected<HidppMessage, Error>> HidppChannel::request(std::shared_ptr<HidppChannel> channel,
                                                                          HidppMessage message,
                                                                          pending::ReplyMatcher matcher,
                                                                          bool idempotent) {
  const auto fitted = channel->fit_report_kind(message);
  if (!fitted) co_return std::unexpected(Error::message_type_not_supported());
  // The entry, the written frame and the recorded outcome all use the fitted message, so they
  // agree on the report kind. A refused message has returned by now, without using up a request
  // id.
  message = *fitted;

  QF_TRACE(kChannelTarget, "hidpp request",
           {{"dev", message.byte(0)}, {"feat", message.byte(1)}, {"func", message.byte(2)}});
  const std::uint64_t id = channel->take_request_id();
  OutcomeReporter reporter(channel->observer(), id);
  // The reader ends the request at this deadline, admission included.
  const auto deadline =
      pending::Clock::now() + std::chrono::ceil<pending::Clock::duration>(channel->timings().reply_timeout);
  // The deadline is rounded up to the clock's tick so that the timeout is never cut short: on a
  // clock counting microseconds, 1500 ns would become 2, not 1.
  auto [entry, reply_rx] = pending::make_entry(std::move(matcher), id, message, idempotent, deadline);
  entry.awaiting_write = true;  // the writer clears it as it hands the report over

  RequestOutcome outcome = co_await exchange(channel, std::move(entry), std::move(reply_rx), message);
  co_return reporter.record_outcome(std::move(outcome), message.byte(0), message.byte(1));
}

asio::awaitable<std::expected<HidppMessage, Error>> HidppChannel::request_echoed(
    std::shared_ptr<HidppChannel> channel, HidppMessage message, pending::ReplyMatcher matcher, bool idempotent) {
  // This is no coroutine itself: it returns the awaitable of `request`, which receives the
  // arguments by value. Comparing the echoed parameters is left wholly to the matcher.
  return request(std::move(channel), message, std::move(matcher), idempotent);
}

}  // namespace quillfen::hidpp::channel
