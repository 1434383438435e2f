// The interfaces a HID++ channel runs over and reports to: the raw node
// (`RawHidDevice`), the passive traffic hook (`ChannelObserver` with its
// `TrafficEvent`), and the software-id mode of a channel with the
// type-erased lease guard the transport stores in it.
//
// The transport implements `RawHidDevice` and hands it to `open_channel`.
// This header stays free of Asio and of the rest of the channel so that the
// transport can include it cheaply.
#pragma once

#include <array>
#include <concepts>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quillfen::hidpp::channel {

// ---------------------------------------------------------------------------
// Errors of the layer below the channel.

// An owned error of the raw device. `Error::Implementation` carries one and
// prints its debug text.
class RawError {
 public:
  virtual ~RawError() = default;
  // The debug text (what `Implementation(..)` shows).
  virtual std::string debug() const = 0;
  // The display text.
  virtual std::string message() const = 0;
};

using RawErrorPtr = std::unique_ptr<RawError>;

// A raw error with fixed texts, for devices that have no error type of their
// own (and for tests).
class SimpleRawError final : public RawError {
 public:
  SimpleRawError(std::string debug_text, std::string message_text)
      : debug_(std::move(debug_text)), message_(std::move(message_text)) {}
  std::string debug() const override { return debug_; }
  std::string message() const override { return message_; }

 private:
  std::string debug_;
  std::string message_;
};

inline RawErrorPtr make_raw_error(std::string debug_text, std::string message_text) {
  return std::make_unique<SimpleRawError>(std::move(debug_text), std::move(message_text));
}

// ---------------------------------------------------------------------------
// The raw node.

// Which HID++ report kinds the node carries.
struct ReportSupport {
  bool short_supported = false;  // report id 0x10, 7 bytes
  bool long_supported = false;   // report id 0x11, 20 bytes
  friend bool operator==(const ReportSupport&, const ReportSupport&) = default;
};

// What one read of the node gave.
struct ReadOutcome {
  enum class Kind : std::uint8_t {
    Bytes,         // `len` bytes were read into the buffer (0: an empty read)
    NotReady,      // nothing was waiting after all; poll again
    Disconnected,  // the node is gone: no read will ever complete again
  };
  Kind kind = Kind::Bytes;
  std::size_t len = 0;

  static ReadOutcome bytes(std::size_t n) noexcept { return {Kind::Bytes, n}; }
  static ReadOutcome not_ready() noexcept { return {Kind::NotReady, 0}; }
  static ReadOutcome disconnected() noexcept { return {Kind::Disconnected, 0}; }
};

// One opened hidraw node (or a stand-in for one). The channel and its reader
// thread share it; releasing the last reference closes the node.
//
// Reading is readiness-driven: the channel's reader thread polls
// `poll_fd()` for input together with its own wake-up descriptor, and calls
// `read` when the descriptor is readable or reports an error condition.
// `read` must not block when nothing is waiting (return `NotReady`). When the
// node has disconnected, `read` returns `Disconnected` (the device logs that
// once and answers `connected()` false from then on); the reader then stops
// polling the node and idles until its channel is released.
//
// `write` may be called from several threads at once; the device orders
// concurrent writes itself. It returns once the report has been handed to the
// node, and may block meanwhile (a hidraw write is synchronous in the
// kernel), but must give up within a bounded time. The channel calls it only
// from its own writer thread, never on an executor.
class RawHidDevice {
 public:
  virtual ~RawHidDevice() = default;

  virtual std::uint16_t vendor_id() const noexcept = 0;
  virtual std::uint16_t product_id() const noexcept = 0;

  // Writes one framed report: 7 bytes (short) or 20 bytes (long), report id
  // first.
  virtual std::expected<void, RawErrorPtr> write(std::span<const std::uint8_t> report) = 0;

  // Writes one raw report of any kind (up to 64 bytes) and gives how many
  // bytes the node took, which may be fewer than the report holds. Devices
  // that cannot tell count a successful `write` as the whole report.
  virtual std::expected<std::size_t, RawErrorPtr> write_counted(std::span<const std::uint8_t> report) {
    auto written = write(report);
    if (!written) return std::unexpected(std::move(written.error()));
    return report.size();
  }

  // Reads one report into `buffer` (at most 20 bytes are asked for).
  virtual std::expected<ReadOutcome, RawErrorPtr> read(std::span<std::uint8_t> buffer) = 0;

  // The descriptor the reader waits on for input, one that epoll can watch
  // (not a regular file). Owned by the device; the channel never closes it.
  virtual int poll_fd() const noexcept = 0;

  // True until a read has met the node's disconnection.
  virtual bool connected() const noexcept = 0;

  // The report kinds the node carries, or none when the device cannot say
  // (the channel then examines the report descriptor).
  virtual std::optional<ReportSupport> report_support() const = 0;

  // The node's HID report descriptor.
  virtual std::expected<std::vector<std::uint8_t>, RawErrorPtr> read_report_descriptor() = 0;
};

// ---------------------------------------------------------------------------
// Traffic observation.

// `TrafficEvent::kind` values.
namespace traffic_kind {
inline constexpr std::uint8_t Outgoing = 0;         // report written
inline constexpr std::uint8_t Incoming = 1;         // HID++ report read
inline constexpr std::uint8_t DroppedHidpp = 2;     // report id 0x10/0x11 but not HID++ (length)
inline constexpr std::uint8_t DroppedForeign = 3;   // any other report id
inline constexpr std::uint8_t RequestOutcome = 4;   // a request ended
}  // namespace traffic_kind

// `TrafficEvent::outcome` values (kind 4 only).
namespace traffic_outcome {
inline constexpr std::uint8_t Response = 0;
inline constexpr std::uint8_t TimedOut = 1;
inline constexpr std::uint8_t ChannelError = 2;
inline constexpr std::uint8_t NoResponse = 3;
inline constexpr std::uint8_t Abandoned = 4;
}  // namespace traffic_outcome

// One record of channel traffic.
//   kinds 0-3: `raw` holds the report as on the wire (report id first, zeros
//              after `len` bytes); kind 0 carries the writing request's id
//              (none outside a request), kind 1 the id of the request it
//              answered (none when it answered none).
//   kind 4:    `outcome` and `request_id` (always present) of the request
//              that ended; `raw` is zero and `len` 0.
struct TrafficEvent {
  std::uint8_t kind = 0;
  std::uint8_t outcome = 0;
  std::array<std::uint8_t, 64> raw{};
  std::size_t len = 0;
  std::optional<std::uint64_t> request_id;

  // A report event (kinds 0 to 3); `bytes` beyond 64 are cut.
  static TrafficEvent report(std::uint8_t kind, std::span<const std::uint8_t> bytes,
                             std::optional<std::uint64_t> request_id = std::nullopt) noexcept {
    TrafficEvent ev;
    ev.kind = kind;
    ev.len = bytes.size() < ev.raw.size() ? bytes.size() : ev.raw.size();
    for (std::size_t i = 0; i < ev.len; ++i) ev.raw[i] = bytes[i];
    ev.request_id = request_id;
    return ev;
  }
  // A request-outcome event (kind 4).
  static TrafficEvent request_outcome(std::uint8_t outcome, std::uint64_t request_id) noexcept {
    TrafficEvent ev;
    ev.kind = traffic_kind::RequestOutcome;
    ev.outcome = outcome;
    ev.request_id = request_id;
    return ev;
  }
};

// A passive hook that sees all traffic of a channel. Called from several
// threads at once (the reader, writers, requests) with no channel lock
// held. Anything it throws is contained by the channel.
class ChannelObserver {
 public:
  virtual ~ChannelObserver() = default;
  virtual void on_traffic(const TrafficEvent& event) = 0;
};

// ---------------------------------------------------------------------------
// Software ids.

// An owned object whose release gives a leased software id back to its node
// (the transport stores its lock file handle here). Move-only; type-erased so
// the channel needs to know nothing of the transport.
class LeaseGuard {
 public:
  LeaseGuard() noexcept = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, LeaseGuard>)
  explicit LeaseGuard(T&& held)
      : held_(std::make_unique<Holder<std::remove_cvref_t<T>>>(std::forward<T>(held))) {}

  LeaseGuard(LeaseGuard&&) noexcept = default;
  LeaseGuard& operator=(LeaseGuard&&) noexcept = default;
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;
  ~LeaseGuard() = default;

  // Gives the lease back now.
  void release() noexcept { held_.reset(); }
  explicit operator bool() const noexcept { return held_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class T>
  struct Holder final : Base {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    T value;
  };
  std::unique_ptr<Base> held_;
};

// Software id 1 is the kernel's: hid-logitech-hidpp stamps it on every
// request it sends to a node we also read, and a reply to either of us
// reaches both. Our ids are 2 to 15.
inline constexpr std::uint8_t kKernelSoftwareId = 1;
inline constexpr std::uint8_t kFirstSoftwareId = 2;
inline constexpr std::uint8_t kLastSoftwareId = 15;

// Which software id a channel's requests carry. `open_channel` starts every
// channel `Fixed` with id 2; the transport replaces it with `Leased` before
// it shares the channel, and it never changes afterwards.
class SoftwareIdMode {
 public:
  enum class Kind : std::uint8_t { Fixed, Rotating, Leased };

  // Ids outside 2..15 are folded into that range (0 and 1 become 2).
  static SoftwareIdMode fixed(std::uint8_t id) noexcept { return SoftwareIdMode(Kind::Fixed, id); }
  static SoftwareIdMode rotating(std::uint8_t first) noexcept {
    return SoftwareIdMode(Kind::Rotating, first);
  }
  static SoftwareIdMode leased(std::uint8_t id, LeaseGuard guard) noexcept {
    SoftwareIdMode mode(Kind::Leased, id);
    mode.guard_ = std::move(guard);
    return mode;
  }

  SoftwareIdMode(SoftwareIdMode&& other) noexcept
      : kind_(other.kind_), id_(other.id_.load(std::memory_order_relaxed)),
        guard_(std::move(other.guard_)) {}
  SoftwareIdMode& operator=(SoftwareIdMode&& other) noexcept {
    if (this != &other) {
      kind_ = other.kind_;
      id_.store(other.id_.load(std::memory_order_relaxed), std::memory_order_relaxed);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  SoftwareIdMode(const SoftwareIdMode&) = delete;
  SoftwareIdMode& operator=(const SoftwareIdMode&) = delete;
  ~SoftwareIdMode() = default;

  Kind kind() const noexcept { return kind_; }

  // The software id of the next request. `Rotating` steps its counter
  // through 2, 3, ..., 15, 2 with one lock-free read-modify-write loop.
  std::uint8_t take() noexcept {
    if (kind_ != Kind::Rotating) return id_.load(std::memory_order_relaxed);
    std::uint8_t c = id_.load(std::memory_order_relaxed);
    for (;;) {
      const std::uint8_t next = (c & 0x0F) == kLastSoftwareId ? kFirstSoftwareId : static_cast<std::uint8_t>(c + 1);
      if (id_.compare_exchange_weak(c, next, std::memory_order_relaxed)) break;
    }
    return static_cast<std::uint8_t>(c & 0x0F);
  }

  // The stored id (`Rotating`: the counter's current value), without
  // stepping.
  std::uint8_t current() const noexcept { return id_.load(std::memory_order_relaxed); }

  // Takes the lease guard out (the channel's teardown releases it after the
  // reader has ended). Empty for `Fixed` and `Rotating`.
  LeaseGuard take_guard() noexcept { return std::move(guard_); }

 private:
  SoftwareIdMode(Kind kind, std::uint8_t id) noexcept : kind_(kind), id_(fold(id)) {}
  static std::uint8_t fold(std::uint8_t id) noexcept {
    const auto low = static_cast<std::uint8_t>(id & 0x0F);
    return low < kFirstSoftwareId ? kFirstSoftwareId : low;
  }

  Kind kind_;
  std::atomic<std::uint8_t> id_;
  LeaseGuard guard_;
};

}  // namespace quillfen::hidpp::channel
