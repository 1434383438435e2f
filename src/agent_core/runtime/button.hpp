// The button lifecycle worker's producer side: the messages of its bounded
// queue and the handle through which hook threads, watchers and the run loop
// press, release and resolve controls. Producers never wait and never run an
// action; the worker thread `quillfen-buttons` runs every one of them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "agent_core/runtime/target.hpp"
#include "core/binding/binding.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::runtime::button {

using Clock = std::chrono::steady_clock;

inline constexpr std::string_view kTarget = "quillfen_agent_core::runtime::button";
inline constexpr std::size_t kQueueCapacity = 128;

struct ButtonTimings {
  // A long press fires its hold this long after the press.
  std::chrono::milliseconds hold_threshold{500};
  // How long `shutdown` waits for the worker's acknowledgement.
  std::chrono::milliseconds shutdown_deadline{1000};
};

// Where an input came from: a HID++ capture session or an OS input-hook
// thread.
class PressSource {
 public:
  struct Session {
    std::shared_ptr<const std::string> key;  // the device's configuration key
    std::uint64_t session_epoch = 0;
  };
  struct Hook {
    std::uint64_t thread_id = 0;
  };

  static PressSource session(std::shared_ptr<const std::string> key, std::uint64_t session_epoch) {
    return PressSource(Session{std::move(key), session_epoch});
  }
  static PressSource hook(std::uint64_t thread_id) noexcept { return PressSource(Hook{thread_id}); }
  // The calling thread as a hook source. The id comes from a process-wide
  // counter, so it never repeats (thread ids are reused after a join).
  static PressSource current_hook_thread() noexcept;

  bool is_hook() const noexcept { return std::holds_alternative<Hook>(value_); }
  const Session* as_session() const noexcept { return std::get_if<Session>(&value_); }
  // The device key of a session source; none for a hook source.
  std::optional<std::string_view> device_key() const noexcept;
  std::size_t hash() const noexcept;

  // Session keys compare by content.
  friend bool operator==(const PressSource& a, const PressSource& b) noexcept;

 private:
  explicit PressSource(std::variant<Session, Hook> v) : value_(std::move(v)) {}
  std::variant<Session, Hook> value_;
};

struct LifecycleControl {
  core::binding::BindingButton button;
  friend bool operator==(const LifecycleControl&, const LifecycleControl&) = default;
};

// The identity of one press.
struct PressTicket {
  std::uint64_t press_id = 0;
  std::uint64_t epoch = 0;
  PressSource source;
  LifecycleControl control;
  friend bool operator==(const PressTicket&, const PressTicket&) = default;
};

// What a press will do.
struct Unbound {
  friend bool operator==(const Unbound&, const Unbound&) = default;
};
struct Tap {
  core::binding::Action action;
  friend bool operator==(const Tap&, const Tap&) = default;
};
struct LongPress {
  core::binding::Action tap;
  core::binding::Action hold;
  Clock::time_point hold_deadline;
  friend bool operator==(const LongPress&, const LongPress&) = default;
};
struct HoldFired {
  friend bool operator==(const HoldFired&, const HoldFired&) = default;
};
using PendingPress = std::variant<Unbound, Tap, LongPress, HoldFired>;

// The pending press of a binding (none: unbound) pressed at `now`.
PendingPress pending_press(const core::binding::Binding* binding, Clock::time_point now,
                           std::chrono::milliseconds hold_threshold = ButtonTimings{}.hold_threshold);

struct LifecycleEntry {
  PendingPress pending;
  CapturedTarget target;
  PressTicket ticket;
  friend bool operator==(const LifecycleEntry&, const LifecycleEntry&) = default;
};

// The queue's messages. The first four carry the epoch their producer read
// (`stamp`); the worker drops them when it has moved on.
struct Press {
  LifecycleEntry entry;
  std::uint64_t stamp = 0;
};
struct Release {
  PressSource source;
  LifecycleControl control;
  Clock::time_point at;  // when the producer saw the control come up
  std::uint64_t stamp = 0;
};
struct Pulse {
  LifecycleEntry entry;
  std::uint64_t stamp = 0;
};
struct ResolveGesture {
  PressTicket ticket;
  core::binding::Action action;
  std::uint64_t stamp = 0;
};
struct CancelPress {
  PressTicket ticket;
};
struct EndSource {
  PressSource source;
};
struct EndHookSources {};
struct TargetChanged {
  quillfen::hook::linux::pointer::PointerTarget target;
};
// The profile in force changed. Sent after the epoch was raised: it only
// wakes the worker, whose epoch check then ends the old profile's presses.
struct ProfileChanged {};
// Only wakes the worker, which sleeps on its queue alone: it then looks at
// its control channel and the epoch.
struct Wake {};
using ButtonLifecycleEvent = std::variant<Press, Release, Pulse, ResolveGesture, CancelPress, EndSource,
                                          EndHookSources, TargetChanged, ProfileChanged, Wake>;

struct ShutdownRequest {
  rt::OneshotSender<std::monostate> ack;
};

namespace detail {
struct Shared {
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> enabled{true};
  std::atomic<std::uint64_t> press_counter{1};
  std::chrono::milliseconds hold_threshold{ButtonTimings{}.hold_threshold};
};
}  // namespace detail

// The producer part of the handle. Copies share the queue and the counters.
// Every operation is non-blocking and safe from any thread.
class ButtonLifecycleProducer {
 public:
  // Queues the message without waiting; false, after a WARN, when the queue
  // is full (which also raises the epoch) or the worker has ended.
  bool submit(ButtonLifecycleEvent message) const;
  // The profile in force changed: raises the epoch and queues
  // `ProfileChanged`, waiting for room while the queue is full, so the
  // worker ends the old profile's presses as soon as it takes it. False,
  // after a WARN, when the worker has ended.
  asio::awaitable<bool> profile_changed() const;

  // Starts a lifecycle; none when the worker is disabled or refused it.
  std::optional<PressTicket> press(PressSource source, LifecycleControl control, const core::binding::Binding* binding,
                                   const CapturedTarget& target) const;
  void release(PressSource source, LifecycleControl control) const;
  // A press and its release in one report (session sources).
  void pulse(const PressSource& source, LifecycleControl control, const core::binding::Binding* binding,
             const CapturedTarget& target) const;
  // False, queueing nothing, for a ticket from before an invalidation.
  bool resolve_gesture(const PressTicket& ticket, const core::binding::Action& action) const;
  void cancel_press(const PressTicket& ticket) const;

  // Raises the epoch and wakes the worker: every active lifecycle ends, and
  // messages stamped before are dropped. Never waits.
  void invalidate_presses() const;

  std::uint64_t epoch() const noexcept { return shared_->epoch.load(); }
  bool enabled() const noexcept { return shared_->enabled.load(); }

 private:
  friend class ButtonLifecycleWorker;
  // Makes a sleeping worker look at its control channel and the epoch. A
  // full queue needs no wake: the worker has messages to take.
  void wake() const;
  ButtonLifecycleProducer(rt::MpscSender<ButtonLifecycleEvent> queue, std::shared_ptr<detail::Shared> shared)
      : queue_(std::move(queue)), shared_(std::move(shared)) {}

  mutable rt::MpscSender<ButtonLifecycleEvent> queue_;  // try_send is safe from any thread
  std::shared_ptr<detail::Shared> shared_;
};

// What the worker does with the actions and chords its lifecycles produce.
// The agent's one is the action executor and the held-shortcut table; tests
// give their own.
class LifecycleEffects {
 public:
  virtual ~LifecycleEffects() = default;
  virtual void execute(const core::binding::Action& action, std::optional<std::string_view> device_key,
                       const CapturedTarget& target) = 0;
  virtual TargetVerdict recheck(const CapturedTarget& target, const core::binding::Action& action) = 0;
  virtual void update_held(std::optional<core::binding::KeyChord> previous,
                           std::optional<core::binding::KeyChord> next) = 0;
};

// The owning handle: the producer part plus the worker thread. Dropping it
// shuts the worker down.
class ButtonLifecycleWorker {
 public:
  // Starts `quillfen-buttons`; the OS error when no thread can be created.
  static std::expected<ButtonLifecycleWorker, std::error_code> start(std::shared_ptr<LifecycleEffects> effects,
                                                                     ButtonTimings timings = {});

  ButtonLifecycleWorker(ButtonLifecycleWorker&&) noexcept = default;
  ButtonLifecycleWorker& operator=(ButtonLifecycleWorker&&) = delete;
  ~ButtonLifecycleWorker();

  const ButtonLifecycleProducer& producer() const noexcept { return producer_; }

  // Stops the worker within the shutdown deadline; a thread that misses it
  // is detached. Later calls do nothing.
  void shutdown();

 private:
  ButtonLifecycleWorker(ButtonLifecycleProducer producer, rt::UnboundedSender<ShutdownRequest> control,
                        rt::Thread thread, std::shared_ptr<std::atomic<bool>> panicked, ButtonTimings timings)
      : producer_(std::move(producer)),
        control_(std::move(control)),
        thread_(std::move(thread)),
        panicked_(std::move(panicked)),
        timings_(timings) {}

  ButtonLifecycleProducer producer_;
  std::optional<rt::UnboundedSender<ShutdownRequest>> control_;
  rt::Thread thread_;  // not joinable once shut down
  std::shared_ptr<std::atomic<bool>> panicked_;
  ButtonTimings timings_;
};

}  // namespace quillfen::agent_core::runtime::button
