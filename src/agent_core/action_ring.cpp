/*
 * Keeps at most one open ring session and mirrors it to observers as a state with a revision.
 * Session changes happen under `mutex_` and are followed by publish before the lock is released,
 * so the watch does not lag behind the session once the lock is free. Hover, activation and
 * closing first drop a session that has grown too old, then judge the request against what is
 * left. Haptic cues and the action itself run after the lock is released.
 */
#include "agent_core/action_ring.hpp"

#include <utility>

#include "rt/timeout.hpp"

namespace quillfen::agent_core::action_ring {

namespace {

using core::binding::Action;
using core::binding::action_ring::RingPosition;
using core::hid::route::DeviceRoute;

rt::Watch<RingState>::Sender make_state() {
  auto [tx, rx] = rt::watch<RingState>();
  return std::move(tx);
}

}  // namespace

// A `now` at or before the opening counts as fresh. With an age of 10 s, a session open for
// exactly 10 s is kept and goes stale just after.
bool is_stale(Clock::time_point opened_at, Clock::time_point now, Clock::duration age) noexcept {
  if (now <= opened_at) return false;
  return now - opened_at > age;
}

ActionRing::ActionRing(HapticWatch::Sender haptics, RingTimings timings)
    : timings_(timings), state_(make_state()), haptics_(std::move(haptics)) {}

// Needs `mutex_` held and a publish afterwards, or observers would keep seeing the dropped ring.
void ActionRing::drop_if_stale(Clock::time_point now) {
  if (session_ && is_stale(session_->opened_at, now, timings_.session_age)) session_.reset();
}

// Needs `mutex_` held. An unchanged invocation wakes nobody and keeps its revision, so callers may
// publish freely: closing a ring at revision 4 gives 5, and publishing again stays at 5.
void ActionRing::publish() {
  std::optional<ActionRingInvocation> candidate;
  if (session_) candidate = ActionRingInvocation{session_->language, session_->invocation_id, session_->entries};
  state_.send_if_modified([&](RingState& state) {
    if (state.invocation == candidate) return false;
    std::swap(state.invocation, candidate);
    ++state.revision;
    return true;
  });
  // `candidate` now holds the replaced invocation, destroyed after the watch's lock.
}

// True while a ring with actions is still open; a session without actions stays but reports false.
bool ActionRing::expire_stale(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  drop_if_stale(now);
  publish();
  return session_ && !session_->actions.empty();
}

void ActionRing::send_haptics(std::optional<DeviceRoute> route, std::uint8_t pattern, const char* label) {
  if (!route) return;
  // Nobody listening: the cue is dropped without a report.
  (void)haptics_.send(HapticRequest{std::move(*route), pattern, label});
}

// Needs `mutex_` held. An id from an earlier ring counts as no session. Callers may dereference
// `session_` only after this returned nothing.
std::optional<ipc::RingRejection> ActionRing::refusal(std::uint64_t invocation_id, RingPosition position) const {
  if (!session_ || session_->invocation_id != invocation_id) return ipc::RingRejection::NoSession;
  if (!session_->actions.contains(position)) return ipc::RingRejection::EmptyPosition;
  return std::nullopt;
}

std::optional<ipc::RingRejection> ActionRing::action_ring_hover(std::uint64_t invocation_id, RingPosition position,
                                                                Clock::time_point now) {
  std::optional<DeviceRoute> route;
  {
    std::lock_guard lock(mutex_);
    drop_if_stale(now);
    publish();
    if (auto refused = refusal(invocation_id, position)) return refused;
    // Repeated hovers over one position are accepted but give a single cue.
    if (session_->hovered == position) return std::nullopt;
    session_->hovered = position;
    route = session_->haptics_route;
  }
  send_haptics(std::move(route), hover_pattern, "hover");
  return std::nullopt;
}

std::optional<ipc::RingRejection> ActionRing::action_ring_activate(std::uint64_t invocation_id, RingPosition position,
                                                                   const ActionExecutor& execute,
                                                                   Clock::time_point now) {
  std::optional<RingSession> taken;
  {
    std::lock_guard lock(mutex_);
    drop_if_stale(now);
    publish();
    if (auto refused = refusal(invocation_id, position)) return refused;
    // Taking the session under the lock makes activation single-use: a second call with the same
    // id gets NoSession. The reset is needed because a moved-from optional still holds a value.
    taken = std::move(session_);
    session_.reset();
    publish();
  }
  // The position is known to exist, as refusal checked it under the lock.
  Action action = std::move(taken->actions.at(position));
  std::optional<std::string> device_key = std::move(taken->device_key);
  std::optional<DeviceRoute> route = std::move(taken->haptics_route);
  taken.reset();
  // Without an executor the ring still closes and the cue is still sent.
  if (execute) execute(action, device_key, PointerTarget::of(PointerTarget::Kind::Unsupported));
  send_haptics(std::move(route), activation_pattern, "activation");
  return std::nullopt;
}

void ActionRing::action_ring_cancel(std::uint64_t invocation_id) {
  std::optional<RingSession> dropped;  // destroyed after the lock
  std::lock_guard lock(mutex_);
  // A late cancel for an earlier ring leaves the present one open.
  if (session_ && session_->invocation_id == invocation_id) {
    dropped = std::move(session_);
    session_.reset();
  }
  publish();
}

// A long poll: a caller that knows revision 4 gets 5 at once, while one that knows 5 waits for a
// change or the deadline. The deadline is set once, so wakes do not extend it. On a timeout the
// answer may carry the known revision again.
asio::awaitable<RingState> ActionRing::observe_action_ring(std::uint64_t known_revision) {
  rt::Watch<RingState>::Receiver rx = state_.subscribe();
  const Clock::time_point deadline = Clock::now() + timings_.observe_wait;
  for (;;) {
    RingState current = *rx.borrow_and_update();
    if (current.revision != known_revision) co_return current;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return current;
    std::optional<bool> changed = co_await rt::with_timeout(deadline - now, rx.changed());
    if (!changed || !*changed) co_return *rx.borrow();
  }
}

bool ActionRing::close_open_ring(Clock::time_point now) {
  std::optional<RingSession> dropped;
  std::lock_guard lock(mutex_);
  drop_if_stale(now);
  publish();
  // A session without actions is not closed here and counts as no open ring.
  if (!session_ || session_->actions.empty()) return false;
  dropped = std::move(session_);
  session_.reset();
  publish();
  return true;
}

std::uint64_t ActionRing::take_invocation_id() noexcept { return next_invocation_.fetch_add(1); }

void ActionRing::open_session(RingSession session) {
  std::optional<RingSession> old;
  std::lock_guard lock(mutex_);
  // Observers see the replacement as one step, without a closed state in between. `old` is
  // declared before the lock, so the replaced session is destroyed after the unlock.
  old = std::exchange(session_, std::move(session));
  publish();
}

RingState ActionRing::state() const { return *state_.borrow(); }

rt::Watch<RingState>::Receiver ActionRing::subscribe() const { return state_.subscribe(); }

void ActionRing::reset_haptics() { (void)haptics_.send(std::nullopt); }

}  // namespace quillfen::agent_core::action_ring
