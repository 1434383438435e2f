/*
 * Numbers, sends and counts the events of recorded channels and raw devices. One mutex guards the
 * counters, the failure and the closed flag, so sequence numbers follow the order in which events
 * enter the queue. A producer must register before it records, and closing it gives back its place
 * in the active count. The first failure sticks: from then on no event is sent, new producers are
 * refused, and devices already open carry on unrecorded.
 */
#include "hid/recording.hpp"

#include <fmt/format.h>

namespace quillfen::hid::recording {

namespace {

// Holds at the maximum instead of wrapping to 0, so a counter never runs backwards.
std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

std::string RecorderError::to_string() const {
  switch (kind) {
    case Kind::ZeroCapacity: return "native recorder capacity must be at least one event";
    case Kind::WorkerStart: return fmt::format("could not start native recorder worker: {}", text);
    case Kind::Overflowed: return fmt::format("native recorder overflowed its {}-event capacity", a);
    case Kind::ReportTooLong: return fmt::format("raw report length {} exceeds recording limit {}", a, b);
    case Kind::ProducersActive: return fmt::format("native recorder finalized with {} active producer(s)", a);
    case Kind::Closed: return "native recorder is closed";
    case Kind::WorkerStopped: return "native recorder worker stopped unexpectedly";
    case Kind::WorkerPanicked: return "native recorder worker panicked";
    case Kind::AlreadyFinalized: return "native recorder was already finalized";
  }
  return "native recorder error";
}

std::expected<NativeRecorder::Created, RecorderError> NativeRecorder::create(std::uint64_t capacity) {
  if (capacity == 0) return std::unexpected(RecorderError::zero_capacity());
  auto [tx, rx] = rt::unbounded_mpsc<RecorderEvent>();
  std::shared_ptr<NativeRecorder> recorder(new NativeRecorder(std::move(tx), capacity));
  return Created{std::move(recorder), std::move(rx)};
}

// The caller must hold mutex_ and have checked closed_, failed_ and the capacity. The count
// advances only after a successful send, so the first event is number 1 and the sequence has no
// gaps.
bool NativeRecorder::send_locked(RecorderEvent::Kind kind, std::uint64_t producer, RecorderEvent::Payload payload) {
  RecorderEvent event{kind, saturating_inc(sent_), producer, std::move(payload)};
  if (!sender_.send(std::move(event))) {
    failed_ = RecorderError::worker_stopped();
    return false;
  }
  sent_ = saturating_inc(sent_);
  return true;
}

std::expected<std::uint64_t, RecorderError> NativeRecorder::register_producer(ProducerKind kind,
                                                                             const HidDeviceInfo& info) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(RecorderError::closed());
  if (failed_) return std::unexpected(*failed_);
  const std::uint64_t number = next_producer_;
  next_producer_ = saturating_inc(next_producer_);
  // The begin event needs room too: with a capacity of 2, a third event finds sent_ at 2 and fails
  // the whole recorder.
  if (sent_ == capacity_) {
    failed_ = RecorderError::overflowed(capacity_);
    return std::unexpected(*failed_);
  }
  const auto begin = kind == ProducerKind::Channel ? RecorderEvent::Kind::ChannelOpenBegun
                                                   : RecorderEvent::Kind::RawOpenBegun;
  if (!send_locked(begin, number, info)) return std::unexpected(*failed_);
  // Counted only once the begin event is out, so a refused producer must not call close_producer,
  // which would count out another one.
  producers_ = saturating_inc(producers_);
  return number;
}

void NativeRecorder::record(std::uint64_t producer, RecorderEvent::Kind kind, RecorderEvent::Payload payload) {
  std::lock_guard lock(mutex_);
  if (closed_ || failed_) return;
  if (sent_ == capacity_) {
    failed_ = RecorderError::overflowed(capacity_);
    return;
  }
  (void)send_locked(kind, producer, std::move(payload));
}

void NativeRecorder::close_producer(std::uint64_t producer, ProducerKind kind) {
  std::lock_guard lock(mutex_);
  if (!closed_ && !failed_) {
    if (sent_ == capacity_) {
      failed_ = RecorderError::overflowed(capacity_);
    } else {
      (void)send_locked(kind == ProducerKind::Channel ? RecorderEvent::Kind::ChannelClosed
                                                      : RecorderEvent::Kind::RawClosed,
                        producer, std::monostate{});
    }
  }
  // Runs even when the recorder is closed or failed, so the count can still reach zero; the test
  // keeps it from wrapping below that.
  if (producers_ > 0) --producers_;
}

void NativeRecorder::fail_report_too_long(std::size_t length) {
  std::lock_guard lock(mutex_);
  if (!closed_ && !failed_) failed_ = RecorderError::report_too_long(length, kMaxRecordedReport);
}

void NativeRecorder::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

std::optional<RecorderError> NativeRecorder::failure() const {
  std::lock_guard lock(mutex_);
  return failed_;
}

std::uint64_t NativeRecorder::active_producers() const {
  std::lock_guard lock(mutex_);
  return producers_;
}

RecorderObserver::~RecorderObserver() { recorder_->close_producer(producer_, ProducerKind::Channel); }

void RecorderObserver::on_traffic(const hidpp::channel::TrafficEvent& event) {
  recorder_->record(producer_, RecorderEvent::Kind::ChannelTraffic, event);
}

RecordingRawDevice::~RecordingRawDevice() {
  // The device goes first, so that RawClosed is sent only after its handle has been released.
  plain_.reset();
  recorder_->close_producer(producer_, ProducerKind::Raw);
}

asio::awaitable<std::expected<void, transport::Error>> RecordingRawDevice::write(
    std::span<const std::uint8_t> report) {
  // The bytes are copied before the await, for the event to own. A 64-byte report is recorded; a
  // 65-byte one fails the recorder but is still written to the device.
  std::optional<std::vector<std::uint8_t>> copy;
  if (report.size() <= kMaxRecordedReport) {
    copy.emplace(report.begin(), report.end());
  } else {
    recorder_->fail_report_too_long(report.size());
  }
  // A write dropped before it ends is recorded as cancelled.
  struct Pending {
    NativeRecorder& recorder;
    std::uint64_t producer;
    // This reference stays valid because pending is declared after copy and so is destroyed before
    // it.
    std::optional<std::vector<std::uint8_t>>& copy;
    bool armed = true;
    ~Pending() {
      if (armed && copy) {
        recorder.record(producer, RecorderEvent::Kind::RawWritten,
                        RawWrite{std::move(*copy), WriteOutcome{WriteOutcome::Kind::Cancelled, {}}});
      }
    }
  } pending{*recorder_, producer_, copy};
  auto result = co_await plain_->write(report);
  // Moving from *copy leaves the optional engaged, so without this the destructor would record the
  // write a second time, as cancelled.
  pending.armed = false;
  if (copy) {
    WriteOutcome outcome = result ? WriteOutcome{WriteOutcome::Kind::Written, {}}
                                  : WriteOutcome{WriteOutcome::Kind::Failed, result.error().to_string()};
    recorder_->record(producer_, RecorderEvent::Kind::RawWritten, RawWrite{std::move(*copy), std::move(outcome)});
  }
  co_return result;
}

}  // namespace quillfen::hid::recording
