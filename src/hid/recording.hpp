// The traffic recorder: an optional attachment of the native transport that
// turns the opening, outcome, traffic and closing of every channel and raw
// device it opens into numbered events for a consumer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "hid/device_info.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel/raw.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::hid::recording {

inline constexpr std::size_t kMaxRecordedReport = 64;

class RecorderError {
 public:
  enum class Kind : std::uint8_t {
    ZeroCapacity,
    WorkerStart,
    Overflowed,
    ReportTooLong,
    ProducersActive,
    Closed,
    WorkerStopped,
    WorkerPanicked,
    AlreadyFinalized,
  };
  static RecorderError zero_capacity() { return make(Kind::ZeroCapacity); }
  static RecorderError worker_start(std::string text) { return make(Kind::WorkerStart, 0, 0, std::move(text)); }
  static RecorderError overflowed(std::uint64_t capacity) { return make(Kind::Overflowed, capacity); }
  static RecorderError report_too_long(std::uint64_t length, std::uint64_t limit) {
    return make(Kind::ReportTooLong, length, limit);
  }
  static RecorderError producers_active(std::uint64_t n) { return make(Kind::ProducersActive, n); }
  static RecorderError closed() { return make(Kind::Closed); }
  static RecorderError worker_stopped() { return make(Kind::WorkerStopped); }
  static RecorderError worker_panicked() { return make(Kind::WorkerPanicked); }
  static RecorderError already_finalized() { return make(Kind::AlreadyFinalized); }

  std::string to_string() const;
  friend bool operator==(const RecorderError&, const RecorderError&) = default;

  Kind kind = Kind::Closed;
  std::uint64_t a = 0;  // capacity, length or producer count
  std::uint64_t b = 0;  // limit
  std::string text;

 private:
  static RecorderError make(Kind k, std::uint64_t x = 0, std::uint64_t y = 0, std::string t = {}) {
    RecorderError e;
    e.kind = k;
    e.a = x;
    e.b = y;
    e.text = std::move(t);
    return e;
  }
};

enum class ProducerKind : std::uint8_t { Channel, Raw };

struct ChannelOpenOutcome {
  enum class Kind : std::uint8_t { Opened, NotHidpp, Failed, Cancelled };
  Kind kind = Kind::Opened;
  hidpp::channel::ReportSupport support;  // Opened
  std::string error;                      // Failed
};

struct RawOpenOutcome {
  enum class Kind : std::uint8_t { Opened, Failed, Cancelled };
  Kind kind = Kind::Opened;
  std::string error;
};

struct WriteOutcome {
  enum class Kind : std::uint8_t { Written, Failed, Cancelled };
  Kind kind = Kind::Written;
  std::string error;
};

struct RawWrite {
  std::vector<std::uint8_t> report;
  WriteOutcome outcome;
};

struct RecorderEvent {
  enum class Kind : std::uint8_t {
    ChannelOpenBegun = 0,
    ChannelOpenEnded = 1,
    ChannelTraffic = 2,
    ChannelClosed = 3,
    RawOpenBegun = 4,
    RawOpenEnded = 5,
    RawWritten = 6,
    RawClosed = 7,
  };
  using Payload = std::variant<std::monostate, HidDeviceInfo, ChannelOpenOutcome, hidpp::channel::TrafficEvent,
                               RawOpenOutcome, RawWrite>;
  Kind kind = Kind::ChannelOpenBegun;
  std::uint64_t sequence = 0;
  std::uint64_t producer = 0;
  Payload payload;
};

class NativeRecorder {
 public:
  struct Created;
  // A running recorder accepting `capacity` events in its life, and the
  // receiving end of its events.
  static std::expected<Created, RecorderError> create(std::uint64_t capacity);

  // Admits a producer and sends its begin event; the producer's number, or
  // the error that refuses it.
  std::expected<std::uint64_t, RecorderError> register_producer(ProducerKind kind, const HidDeviceInfo& info);
  // Records one event of a registered producer; never fails the producer.
  void record(std::uint64_t producer, RecorderEvent::Kind kind, RecorderEvent::Payload payload);
  // Records the close event and counts the producer out.
  void close_producer(std::uint64_t producer, ProducerKind kind);
  // Marks the recorder failed with `ReportTooLong` when it is running.
  void fail_report_too_long(std::size_t length);
  // Refuses everything from now on.
  void close();

  std::optional<RecorderError> failure() const;
  std::uint64_t active_producers() const;

 private:
  explicit NativeRecorder(rt::UnboundedSender<RecorderEvent> sender, std::uint64_t capacity)
      : sender_(std::move(sender)), capacity_(capacity) {}
  bool send_locked(RecorderEvent::Kind kind, std::uint64_t producer, RecorderEvent::Payload payload);

  rt::UnboundedSender<RecorderEvent> sender_;
  mutable std::mutex mutex_;
  std::optional<RecorderError> failed_;
  std::uint64_t capacity_;
  std::uint64_t sent_ = 0;
  std::uint64_t next_producer_ = 0;
  std::uint64_t producers_ = 0;
  bool closed_ = false;
};

struct NativeRecorder::Created {
  std::shared_ptr<NativeRecorder> recorder;
  rt::MpscReceiver<RecorderEvent> events;
};

// The recorder as a channel's observer: records its traffic; its last
// reference going closes the producer.
class RecorderObserver final : public hidpp::channel::ChannelObserver {
 public:
  RecorderObserver(std::shared_ptr<NativeRecorder> recorder, std::uint64_t producer)
      : recorder_(std::move(recorder)), producer_(producer) {}
  RecorderObserver(const RecorderObserver&) = delete;
  RecorderObserver& operator=(const RecorderObserver&) = delete;
  ~RecorderObserver() override;
  void on_traffic(const hidpp::channel::TrafficEvent& event) override;

  std::uint64_t producer() const noexcept { return producer_; }

 private:
  std::shared_ptr<NativeRecorder> recorder_;
  std::uint64_t producer_;
};

// A raw device whose writes are recorded; dropping it closes the producer.
class RecordingRawDevice final : public transport::RawDevice {
 public:
  RecordingRawDevice(std::unique_ptr<transport::RawDevice> plain, std::shared_ptr<NativeRecorder> recorder,
                     std::uint64_t producer)
      : plain_(std::move(plain)), recorder_(std::move(recorder)), producer_(producer) {}
  RecordingRawDevice(const RecordingRawDevice&) = delete;
  RecordingRawDevice& operator=(const RecordingRawDevice&) = delete;
  ~RecordingRawDevice() override;

  asio::awaitable<std::expected<void, transport::Error>> write(std::span<const std::uint8_t> report) override;

 private:
  std::unique_ptr<transport::RawDevice> plain_;
  std::shared_ptr<NativeRecorder> recorder_;
  std::uint64_t producer_;
};

}  // namespace quillfen::hid::recording
