// The capture session both input captures share: it keeps one device's
// diverted controls alive (device I/O gate, channel replacement, stop,
// re-arm after a reconnection, liveness ping) while a listener on the
// channel's reader turns its reports into captured input, and it restores
// the device when it ends.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/session/capture_restore.hpp"
#include "device/session/gesture/accum.hpp"
#include "device/session/wake.hpp"
#include "hid/device_io.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"
#include "hidpp/error.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::rt {
class Listen;
}  // namespace quillfen::rt

namespace quillfen::device::session {

// The error with which arming, and so a capture session's start, fails.
// Its last three variants are the device error's own, with the same texts
// but for `DeviceNotFound`, which names the capture route.
struct CaptureErrorVariants {
  struct Hid {
    hid::transport::Error error;
    friend bool operator==(const Hid&, const Hid&) = default;
  };
  using DeviceNotFound = DeviceError::DeviceNotFound;
  using DeviceUnreachable = DeviceError::DeviceUnreachable;
  using Hidpp = DeviceError::Hidpp;
  using Value = std::variant<Hid, DeviceNotFound, DeviceUnreachable, Hidpp>;
};

class CaptureError : public core::VariantError<CaptureErrorVariants> {
 public:
  using VariantError::VariantError;

  std::string to_string() const;
  friend bool operator==(const CaptureError&, const CaptureError&) = default;
};

struct SessionError {
  // The error's display text is kept, the error itself dropped.
  static CaptureError from_hidpp(const hidpp::Error& error);
};

// The route and channel a capture session uses at the moment, shared with
// its watcher.
struct ActiveCapture {
  std::shared_mutex lock;
  std::optional<inventory::channel_cache::RoutedChannel> current;
};

// Reports seen on the channel, counted by the listener, for the liveness.
// The session reads it when it wakes for its deadline, so a report wakes
// nobody: the deadline is reckoned from when the last report came.
struct ChannelActivity {
  std::atomic<std::uint64_t> counter{0};
  std::atomic<std::chrono::steady_clock::rep> last_at{0};

  void bump(std::chrono::steady_clock::time_point now) noexcept {
    last_at.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    counter.fetch_add(1, std::memory_order_release);
  }
  std::uint64_t value() const noexcept { return counter.load(std::memory_order_acquire); }
  // When the last counted report came.
  std::chrono::steady_clock::time_point last() const noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_at.load(std::memory_order_relaxed)));
  }
};

struct CaptureTimings {
  std::chrono::steady_clock::duration liveness = std::chrono::seconds(20);
  std::chrono::steady_clock::duration rearm_pause = std::chrono::milliseconds(200);
  // Another program that takes a control back more often than this allows
  // within it keeps the control.
  std::chrono::steady_clock::duration take_back_window = std::chrono::minutes(1);
};

// Where a session's captured inputs go, from the channel's reader: the
// watcher's own queue, each input tagged with its session on the way in, so
// an input wakes the watcher's thread once. Copies share the target.
class CaptureSender {
 public:
  using Target = std::function<void(const gesture::accum::CaptureInput&)>;
  // Completes, closed, once the last copy of its sender is gone: every
  // input has been handed to the target by then.
  using Gone = rt::OneshotReceiver<std::monostate>;

  static std::pair<CaptureSender, Gone> to(Target target) {
    auto [done, gone] = rt::oneshot<std::monostate>();
    return {CaptureSender(std::make_shared<const Shared>(std::move(target), std::move(done))), std::move(gone)};
  }
  // Into a plain queue; a gone receiver drops the input.
  CaptureSender(rt::UnboundedSender<gesture::accum::CaptureInput> queue)  // NOLINT(google-explicit-constructor)
      : shared_(std::make_shared<const Shared>(
            [queue = std::move(queue)](const gesture::accum::CaptureInput& input) mutable { queue.send(input); },
            std::nullopt)) {}

  // Never waits; a gone watcher drops it.
  void send(const gesture::accum::CaptureInput& input) const { shared_->target(input); }

 private:
  struct Shared {
    Shared(Target t, std::optional<rt::OneshotSender<std::monostate>> d) : target(std::move(t)), done(std::move(d)) {}
    Target target;
    std::optional<rt::OneshotSender<std::monostate>> done;  // closes with the last copy
  };
  explicit CaptureSender(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<const Shared> shared_;
};
// One control a session diverted, as the device was last seen to report it:
// captured while it diverts the control as the session asked.
struct ControlState {
  std::uint16_t cid = 0;
  bool captured = false;
  friend bool operator==(const ControlState&, const ControlState&) = default;
};
// Told the session's controls whenever what the device does with one
// changes, in arming order; an empty list once the session has ended.
using ControlsReport = std::function<void(const std::vector<ControlState>&)>;

// Why the watcher stops a session. A device listed offline (asleep, on
// another host) cannot take the restore: it stays owed, unwritten, until the
// device comes back.
enum class StopCause : std::uint8_t { Stop, DeviceAway };
// A value, or the sender's going, means stop.
using StopRequest = rt::OneshotReceiver<StopCause>;

// What a session shares with the watcher that started it.
struct SessionLinks {
  inventory::channel_cache::ChannelCache cache;
  hid::device_io::DeviceIoGate gate;
  StopRequest stop;
  std::shared_ptr<ActiveCapture> active;
  CaptureSender inputs;
  CaptureTimings timings{};
  // Told whether the session re-arms itself on the device's wake; may be
  // empty.
  WakeRearm wake_rearm{};
  // How its log names the device (the route's text when empty).
  std::string device_name{};
  ControlsReport report_controls{};  // may be empty
};

// How a reconnected device gets its controls diverted again.
struct RearmRecipe {
  struct Control {
    capture_restore::CapturedControl control;
    bool raw_xy = false;
  };
  std::vector<Control> controls;  // arming order
  std::optional<hidpp::feature::FeatureHandle> reprog;
  struct Wheel {
    hidpp::feature::FeatureHandle feature;
    std::uint8_t invert = 0;
  };
  std::optional<Wheel> thumbwheel;
  // Where a failed control write is reported.
  std::string_view warn_target;
  std::string_view warn_message;
};

// An instance's own changes while its session runs (the keyboard's new key
// tables), taken by the loop between its other events. `apply` writes what
// the change asks of the device and brings the re-arm recipe and the
// restore job up to date with what the device now has diverted.
class SessionChanges {
 public:
  virtual ~SessionChanges() = default;
  // False once no change can come.
  virtual bool open() const = 0;
  // Takes a waiting change's signal: true when there is one, false when the
  // source has closed, none while nothing waits.
  virtual std::optional<bool> poll() = 0;
  // Wakes the loop's select when `poll` may have something.
  virtual void listen(rt::Listen& l) = 0;
  // Runs after every poll that gave a value, false included.
  virtual asio::awaitable<void> apply(RearmRecipe& rearm, std::optional<capture_restore::PendingRestore>& restore) = 0;
};

// What an instance hands the loop after arming.
struct SessionSetup {
  inventory::channel_cache::RoutedChannel routed;
  hidpp::device::Device device;
  std::string_view capture;  // "control", "keyboard key"
  hidpp::channel::NotificationListener listener;
  // A listener the instance registered before its first divert, which the
  // session adopts instead of registering `listener`; and what it runs in
  // that place (the held reports go to the listener then).
  std::optional<hidpp::channel::ListenerRegistration> registration;
  std::function<void()> start_listener;
  std::shared_ptr<ChannelActivity> activity;  // none: no liveness deadline
  RearmRecipe rearm;
  std::function<void()> reset_listener;  // before each re-arm; may be empty
  std::optional<capture_restore::PendingRestore> restore_job;
  // The instance's start-up event, given whether the wake re-arm is on.
  std::function<void(bool wake_rearm)> announce;
  std::shared_ptr<SessionChanges> changes;  // may be empty
};

namespace capture {

inline constexpr std::string_view kTarget = "quillfen_device::session::capture";
inline constexpr std::uint8_t kPingByte = 0x5A;

// The route's channel for a session, under the device I/O gate.
std::expected<inventory::channel_cache::RoutedChannel, CaptureError> resolve_for_capture(
    const inventory::channel_cache::ChannelCache& cache, const hid::device_io::DeviceIoGate& gate,
    const core::hid::route::DeviceRoute& route);

// Opens the device at the route's index; any probe failure is
// `DeviceUnreachable` with that index.
asio::awaitable<std::expected<hidpp::device::Device, CaptureError>> open_device(
    const inventory::channel_cache::RoutedChannel& routed);

// Runs until a stop request, the channel's loss or replacement, a liveness
// failure or the gate's end; then restores. Gives what stays owed.
asio::awaitable<std::optional<capture_restore::PendingRestore>> run(SessionSetup setup, SessionLinks links);

}  // namespace capture
}  // namespace quillfen::device::session
