// The smooth-scroll worker's handle: wheel input taken over from grabbed
// mice goes to the thread `quillfen-scroll` through a bounded queue, to be
// written out at once or eased over a short animation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "agent_core/runtime/button.hpp"
#include "core/scroll.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::runtime::scroll {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "quillfen_agent_core::runtime::scroll::worker";
inline constexpr std::size_t kQueueCapacity = 128;

struct ScrollTimings {
  std::chrono::milliseconds duration{100};  // one easing segment
  std::chrono::milliseconds frame{8};
  std::chrono::milliseconds shutdown_deadline{1000};
};

// One byte: bit 7 smooth scrolling, bits 0 to 6 the vertical sensitivity
// (1 to 100; 14 leaves the speed unchanged).
namespace preferences {
inline constexpr std::uint8_t kSmooth = 0x80;
inline constexpr std::uint8_t kUnchanged = 14;
constexpr std::uint8_t pack(bool smooth, std::uint8_t sensitivity) noexcept {
  return static_cast<std::uint8_t>((smooth ? kSmooth : 0) | (sensitivity & 0x7F));
}
constexpr bool smooth(std::uint8_t p) noexcept { return (p & kSmooth) != 0; }
constexpr std::uint8_t sensitivity(std::uint8_t p) noexcept { return static_cast<std::uint8_t>(p & 0x7F); }
constexpr bool valid(std::uint8_t p) noexcept { return sensitivity(p) >= 1 && sensitivity(p) <= 100; }

// The one shared byte: the orchestrator writes it at start and on every
// reload; the worker, the input-hook handler and the capture dispatch read it
// on each use, so a reload reaches them all at once.
using Cell = std::shared_ptr<std::atomic<std::uint8_t>>;
inline Cell cell(std::uint8_t p) { return std::make_shared<std::atomic<std::uint8_t>>(p); }
}  // namespace preferences

struct ScrollTiming {
  enum class Kind : std::uint8_t { Smooth = 0, Immediate = 2 };
  Kind kind = Kind::Immediate;
  Clock::time_point at{};  // Smooth: when the hook read the event

  static ScrollTiming smooth(Clock::time_point at) noexcept { return {Kind::Smooth, at}; }
  static ScrollTiming immediate() noexcept { return {}; }
};

struct ScrollInput {
  ScrollTiming timing;
  std::uint64_t epoch = 0;
  button::PressSource source;
  double dx = 0;  // lines, to the right
  double dy = 0;  // lines, upwards, already scaled
};
struct ForgetSource {
  button::PressSource source;
};
struct Wake {};
using ScrollMessage = std::variant<ScrollInput, ForgetSource, Wake>;

struct ShutdownControl {
  rt::OneshotSender<std::monostate> ack;
};
struct ForgetSessionControl {
  std::shared_ptr<const std::string> key;
  std::uint64_t session_epoch = 0;
  std::uint64_t epoch = 0;  // the worker epoch it was sent at
};
using ScrollControl = std::variant<ShutdownControl, ForgetSessionControl>;

// Where the worker's output goes; the agent's is the action device.
using ScrollEmitter = std::function<void(core::ScrollDelta)>;

// Per device label, whether the device reports its thumb wheel as inverted.
// The capture dispatch writes it from the sessions' direction reports.
struct ThumbwheelDirections {
  std::shared_mutex lock;
  std::map<std::string, bool, std::less<>> inverted;
};

namespace detail {
struct Shared {
  explicit Shared(preferences::Cell p) : preferences(std::move(p)) {}
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> enabled{true};
  preferences::Cell preferences;
  ThumbwheelDirections thumbwheel_directions;
};
}  // namespace detail

// The shared parts of the handle, without the thread: what the input-hook
// handler and the capture watchers hold. Never blocks.
class ScrollProducer {
 public:
  // Queues one input stamped with the current epoch; false, after a WARN,
  // when the queue is full or the worker is gone. Does not look at
  // `enabled`: that is the caller's job.
  bool submit(button::PressSource source, ScrollTiming timing, double dx, double dy) const;
  void wake() const;
  // A source stopped: its queued inputs and animation go. A session that
  // meets a full queue is forgotten through the control channel instead.
  void forget_source(const button::PressSource& source) const;
  // The input hook was removed: queued inputs and running animations of
  // every source are discarded.
  void invalidate() const;

  bool enabled() const noexcept { return shared_->enabled.load(); }
  std::uint8_t preferences() const noexcept { return shared_->preferences->load(); }
  std::uint64_t epoch() const noexcept { return shared_->epoch.load(); }
  ThumbwheelDirections& thumbwheel_directions() const noexcept { return shared_->thumbwheel_directions; }

 private:
  friend class ScrollWorker;
  ScrollProducer(rt::MpscSender<ScrollMessage> queue, rt::UnboundedSender<ScrollControl> control,
                 std::shared_ptr<detail::Shared> shared)
      : queue_(std::move(queue)), control_(std::move(control)), shared_(std::move(shared)) {}

  mutable rt::MpscSender<ScrollMessage> queue_;
  mutable rt::UnboundedSender<ScrollControl> control_;
  std::shared_ptr<detail::Shared> shared_;
};

class ScrollWorker {
 public:
  // Starts `quillfen-scroll` over the shared preferences cell (never null);
  // the OS error when no thread can be created.
  static std::expected<ScrollWorker, std::error_code> start(preferences::Cell preferences, ScrollEmitter emit = {},
                                                            ScrollTimings timings = {});

  ScrollWorker(ScrollWorker&&) noexcept = default;
  ScrollWorker& operator=(ScrollWorker&&) = delete;
  ~ScrollWorker();

  const ScrollProducer& producer() const noexcept { return producer_; }

  // Stops the worker within the deadline; one that misses it is detached.
  // Later calls do nothing.
  void shutdown();

 private:
  ScrollWorker(ScrollProducer producer, rt::Thread thread, std::shared_ptr<std::atomic<bool>> panicked,
               ScrollTimings timings)
      : producer_(std::move(producer)), thread_(std::move(thread)), panicked_(std::move(panicked)), timings_(timings) {}

  ScrollProducer producer_;
  rt::Thread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
  ScrollTimings timings_;
};

}  // namespace quillfen::agent_core::runtime::scroll
