/*
 * Turns presses, releases and gestures into messages for the button worker's queue, and defines
 * how their sources compare and hash. Producers share one epoch counter: input messages carry the
 * value read when they were made, and raising it makes older ones stale without searching the
 * queue. Most calls give up when the queue is full; `profile_changed` is the one that waits for
 * room.
 */
#include "agent_core/runtime/button.hpp"

#include <functional>

#include "log/log.hpp"

namespace quillfen::agent_core::runtime::button {

namespace {
using core::binding::Action;
using core::binding::Binding;

std::atomic<std::uint64_t> next_hook_thread_id{1};
}

PressSource PressSource::current_hook_thread() noexcept {
  // The initialiser runs once per thread, at its first call, so a press and its release from the
  // same thread get equal sources.
  thread_local const std::uint64_t id = next_hook_thread_id.fetch_add(1);
  return hook(id);
}

std::optional<std::string_view> PressSource::device_key() const noexcept {
  if (const Session* s = as_session(); s && s->key) return std::string_view(*s->key);
  return std::nullopt;
}

// Has to agree with `operator==`: the key is hashed by content, not by pointer, so equal sources
// get equal hashes.
std::size_t PressSource::hash() const noexcept {
  if (const Session* s = as_session()) {
    std::size_t h = s->key ? std::hash<std::string_view>{}(*s->key) : 0;
    return h ^ (std::hash<std::uint64_t>{}(s->session_epoch) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
  return std::hash<std::uint64_t>{}(std::get<Hook>(value_).thread_id) ^ 0x51ed270b27U;
}

bool operator==(const PressSource& a, const PressSource& b) noexcept {
  const auto* sa = a.as_session();
  const auto* sb = b.as_session();
  if (sa && sb) {
    if (sa->session_epoch != sb->session_epoch) return false;
    // With a key missing this compares pointers, which match only when both are null.
    if (!sa->key || !sb->key) return sa->key == sb->key;
    return *sa->key == *sb->key;
  }
  if (sa || sb) return false;
  return std::get<PressSource::Hook>(a.value_).thread_id == std::get<PressSource::Hook>(b.value_).thread_id;
}

PendingPress pending_press(const Binding* binding, Clock::time_point now, std::chrono::milliseconds hold_threshold) {
  if (!binding) return Unbound{};
  if (const auto* pair = binding->long_press_pair()) {
    // With the default threshold of 500 ms, a press at 2000 ms gets its hold deadline at 2500 ms.
    return LongPress{pair->short_action, pair->long_action, now + hold_threshold};
  }
  return Tap{binding->tap_action()};
}

namespace {
// Only a long press keeps its instant (its hold deadline); the clock is not
// read for the others.
Clock::time_point press_instant(const Binding* binding) {
  return binding && binding->long_press_pair() ? Clock::now() : Clock::time_point{};
}
}  // namespace

bool ButtonLifecycleProducer::submit(ButtonLifecycleEvent message) const {
  auto sent = queue_.try_send(std::move(message));
  if (sent) return true;
  if (sent.error() == rt::TrySendError::Full) {
    // The lost message may have been a release, which would leave its press active. Raising the
    // epoch makes the worker end the active presses instead.
    shared_->epoch.fetch_add(1);
    QF_WARN(kTarget, "button lifecycle queue full — invalidating active presses");
  } else {
    QF_WARN(kTarget, "button lifecycle worker unavailable — event ignored");
  }
  return false;
}

asio::awaitable<bool> ButtonLifecycleProducer::profile_changed() const {
  shared_->epoch.fetch_add(1);
  ButtonLifecycleEvent message = ProfileChanged{};
  const bool sent = co_await queue_.send(std::move(message));
  if (!sent) QF_WARN(kTarget, "button lifecycle worker unavailable — event ignored");
  co_return sent;
}

std::optional<PressTicket> ButtonLifecycleProducer::press(PressSource source, LifecycleControl control,
                                                          const Binding* binding,
                                                          const CapturedTarget& target) const {
  // Read before anything else, so an invalidation during this call still catches the press:
  // stamped 7 while the epoch moves to 8, it is dropped by the worker.
  const std::uint64_t stamp = shared_->epoch.load();
  PendingPress pending = pending_press(binding, press_instant(binding), shared_->hold_threshold);
  const std::uint64_t id = shared_->press_counter.fetch_add(1);
  PressTicket ticket{id, stamp, std::move(source), control};
  if (!shared_->enabled.load()) return std::nullopt;
  if (!submit(Press{LifecycleEntry{std::move(pending), target, ticket}, stamp})) return std::nullopt;
  return ticket;
}

void ButtonLifecycleProducer::release(PressSource source, LifecycleControl control) const {
  const std::uint64_t stamp = shared_->epoch.load();
  // Taken here and not by the worker, so time spent in the queue does not lengthen the press.
  const auto at = Clock::now();
  if (!shared_->enabled.load()) return;
  submit(Release{std::move(source), control, at, stamp});
}

void ButtonLifecycleProducer::pulse(const PressSource& source, LifecycleControl control, const Binding* binding,
                                    const CapturedTarget& target) const {
  const std::uint64_t stamp = shared_->epoch.load();
  PendingPress pending = pending_press(binding, press_instant(binding), shared_->hold_threshold);
  const std::uint64_t id = shared_->press_counter.fetch_add(1);
  if (!shared_->enabled.load()) return;
  submit(Pulse{LifecycleEntry{std::move(pending), target, PressTicket{id, stamp, source, control}}, stamp});
}

bool ButtonLifecycleProducer::resolve_gesture(const PressTicket& ticket, const Action& action) const {
  const std::uint64_t stamp = shared_->epoch.load();
  if (stamp != ticket.epoch) return false;
  if (!shared_->enabled.load()) return false;
  return submit(ResolveGesture{ticket, action, stamp});
}

void ButtonLifecycleProducer::cancel_press(const PressTicket& ticket) const { submit(CancelPress{ticket}); }

// Bypasses `submit`, because a full queue must not raise the epoch or log a warning here.
void ButtonLifecycleProducer::wake() const { (void)queue_.try_send(Wake{}); }

void ButtonLifecycleProducer::invalidate_presses() const {
  // Raised before the wake; in the other order the worker could look, see the old epoch and go
  // back to sleep.
  shared_->epoch.fetch_add(1);
  wake();
}

}  // namespace quillfen::agent_core::runtime::button
