/*
 * Runs the one pairing session through three owners: `Idle`, `Admitted` while a start waits for
 * the receiver, and `Active` from the moment the watcher is told to begin. Requests go out as
 * commands; the watcher's events come back through `run_event_task`, which changes the shared
 * state, publishes it through the observable and queues an update for `next_pairing`. The state's
 * mutex guards every change of owner and is released before each `co_await`, so whatever was
 * checked before a wait must be checked again after it.
 */
#include "agent_core/pairing/requests.hpp"

#include <algorithm>

#include "device/pairing/unpair.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent_core::pairing {

namespace {

using device::pairing::PairingError;
using observable::Observable;
using watchers::pairing::PairingSessionId;
using Rejection = ipc::PairingRejection;
using State = PairingSessionState;
namespace dp = device::pairing;

std::string address_text(const Address& a) {
  return fmt::format("[{}, {}, {}, {}, {}, {}]", a[0], a[1], a[2], a[3], a[4], a[5]);
}

ipc::PairingState state_of(auto value) { return ipc::PairingState{std::move(value)}; }

// Holds the admission of one start; releasing it ends an admission that is
// still this one's.
class PairingOwner {
 public:
  PairingOwner(std::shared_ptr<SharedPairingState> shared, PairingSessionId id) : shared_(std::move(shared)), id_(id) {}
  PairingOwner(const PairingOwner&) = delete;
  PairingOwner& operator=(const PairingOwner&) = delete;
  // Locks the state's mutex, which is not recursive, so this must not run where that mutex is
  // already held.
  ~PairingOwner() {
    std::lock_guard lock(shared_->mutex);
    const auto* admitted = std::get_if<State::Admitted>(&shared_->state.owner);
    // The id is compared because a cancel may have let a newer start in: the end of start 4 must
    // not remove the admission of start 5. After activation nothing changes here.
    if (admitted && admitted->session == id_) shared_->state.owner = State::Idle{};
  }

 private:
  std::shared_ptr<SharedPairingState> shared_;
  PairingSessionId id_;
};

// Activation, under the state's lock.
std::expected<void, Rejection> start_session(State& state, std::optional<std::string> receiver_uid,
                                             device::receiver_access::ExclusiveReceiverAccess guard,
                                             PairingSessionId id, Observable& observable,
                                             rt::UnboundedSender<PairingCommand>& commands) {
  // The lock was not held during the wait for the receiver, so a cancel or a newer start may have
  // taken the admission away. The guard is then destroyed with this call's arguments and the
  // session never opens.
  const auto* admitted = std::get_if<State::Admitted>(&state.owner);
  if (!admitted || admitted->session != id) {
    QF_WARN(kTarget, "pairing admission changed before activation", {{"session", watchers::pairing::debug(id)}});
    return std::unexpected(Rejection::WatcherUnavailable);
  }
  state.owner = State::Active{{}, id, std::move(guard), false};
  state.current_session = id.value;
  observable.set_pairing(state_of(ipc::PairingState::Starting{}));
  if (commands.send(PairingCommand{PairingCommand::Start{std::move(receiver_uid), id}})) return {};
  const auto* active = std::get_if<State::Active>(&state.owner);
  if (active && active->session == id) state.owner = State::Idle{};
  observable.set_pairing(std::nullopt);
  QF_WARN(kTarget, "could not start pairing session; pairing watcher is unavailable", {{"error", "channel closed"}});
  return std::unexpected(Rejection::WatcherUnavailable);
}

// Cancel, under the state's lock: the id of the session told to end, if one
// is open.
std::expected<std::optional<PairingSessionId>, Rejection> cancel_session(State& state, Observable& observable,
                                                                         rt::UnboundedSender<PairingCommand>& commands) {
  // An active session is only told to end. It stays `Active`, with its receiver access, until the
  // watcher's terminal event reaches `apply_session_event`; if the command cannot be sent, nothing
  // changes.
  if (const auto* active = std::get_if<State::Active>(&state.owner)) {
    if (!commands.send(PairingCommand{PairingCommand::Cancel{active->session}}))
      return std::unexpected(Rejection::WatcherUnavailable);
    return active->session;
  }
  // A start still waiting for the receiver loses its admission, so that it
  // cannot open the receiver after the client was told it was cancelled.
  if (std::holds_alternative<State::Admitted>(state.owner)) state.owner = State::Idle{};
  // With no active session this also clears a `Paired` or `Failed` result that stayed published
  // after its session ended.
  observable.set_pairing(std::nullopt);
  return std::nullopt;
}

}  // namespace

// `std::visit` needs an overload for each alternative, so a new kind of error has to be mapped
// here. The last two kinds become a `Message` with the text of the whole error, hence `whole`.
ipc::PairingFailure pairing_error_for_ipc(const PairingError& error) {
  using F = ipc::PairingFailure;
  struct Convert {
    const PairingError& whole;
    F operator()(const PairingError::Hid& e) const { return F{F::Message{e.text}}; }
    F operator()(const PairingError::ReceiverNotFound&) const { return F{F::ReceiverNotFound{}}; }
    F operator()(const PairingError::Register& e) const { return F{F::Register{e.text}}; }
    F operator()(const PairingError::Timeout&) const { return F{F::Timeout{}}; }
    F operator()(const PairingError::Device& e) const { return F{F::Device{e.code}}; }
    F operator()(const PairingError::Cancelled&) const { return F{F::Cancelled{}}; }
    F operator()(const PairingError::UnsupportedCommand&) const { return F{F::Message{whole.to_string()}}; }
    F operator()(const PairingError::MalformedNotification&) const { return F{F::Message{whole.to_string()}}; }
  };
  return std::visit(Convert{error}, error.value());
}

std::optional<ipc::PairingEvent> apply_session_event(State& state, Observable& observable,
                                                     const dp::PairingEvent& event, PairingSessionId session) {
  using U = ipc::PairingEvent;
  auto* active = std::get_if<State::Active>(&state.owner);
  // Events that arrive after their session has ended, or that belong to another one, change
  // nothing: with session 3 active, an event tagged 2 is dropped. The caller must hold the state's
  // mutex, as `active` points into the state.
  if (!active || active->session != session) return std::nullopt;

  std::optional<U> update;
  if (std::holds_alternative<dp::PairingEvent::Started>(event.value)) {
    // Once pairing was asked for, a late start or discovery event must not put the published state
    // back from `Pairing` or `Passkey` to an earlier one.
    if (active->pair_requested) return std::nullopt;
    observable.set_pairing(state_of(ipc::PairingState::Starting{}));
    update = U{U::Started{}};
  } else if (const auto* found = std::get_if<dp::PairingEvent::DeviceDiscovered>(&event.value)) {
    if (active->pair_requested) return std::nullopt;
    // The newest record for an address wins here, and `pair_device` sends this one to the watcher.
    // The published list and the map can therefore hold different names for one device.
    active->discovered.insert_or_assign(found->device.address, found->device);
    ipc::DiscoveredDevice candidate{found->device.address, found->device.name};
    // In place: a device already listed keeps its first name, and nobody
    // hears of it again.
    observable.update_pairing([&candidate](std::optional<ipc::PairingState>& current) {
      auto* listed = current ? std::get_if<ipc::PairingState::Discovering>(&current->value) : nullptr;
      if (listed && std::any_of(listed->devices.begin(), listed->devices.end(),
                                [&](const ipc::DiscoveredDevice& e) { return e.address == candidate.address; }))
        return false;
      std::vector<ipc::DiscoveredDevice> list;
      if (listed) list = std::move(listed->devices);
      list.push_back(candidate);
      current = state_of(ipc::PairingState::Discovering{std::move(list)});
      return true;
    });
    update = U{U::DeviceDiscovered{std::move(candidate)}};
  } else if (const auto* asked = std::get_if<dp::PairingEvent::PasskeyRequested>(&event.value)) {
    active->pair_requested = true;
    observable.set_pairing(state_of(ipc::PairingState::Passkey{asked->passkey}));
    update = U{U::Passkey{asked->passkey}};
  } else if (const auto* paired = std::get_if<dp::PairingEvent::Paired>(&event.value)) {
    observable.set_pairing(state_of(ipc::PairingState::Paired{paired->slot}));
    update = U{U::Paired{paired->slot}};
  } else {
    const auto failure = pairing_error_for_ipc(std::get<dp::PairingEvent::Failed>(event.value).error);
    if (std::holds_alternative<ipc::PairingFailure::Cancelled>(failure.value)) {
      observable.set_pairing(std::nullopt);
    } else {
      observable.set_pairing(state_of(ipc::PairingState::Failed{failure}));
    }
    update = U{U::Failed{failure}};
  }
  // The terminal event releases the session and its receiver access.
  if (event.terminal()) state.owner = State::Idle{};
  return update;
}

asio::awaitable<void> run_event_task(rt::MpscReceiver<SessionEvent> events, std::shared_ptr<SharedPairingState> state,
                                     Observable observable,
                                     rt::UnboundedSender<TaggedUpdate> updates) {
  for (;;) {
    auto item = co_await events.recv();
    if (!item) break;
    std::optional<ipc::PairingEvent> update;
    {
      std::lock_guard lock(state->mutex);
      update = apply_session_event(state->state, observable, item->event, item->session);
    }
    if (item->event.terminal()) state->left_active.notify_one();
    if (update && !updates.send(TaggedUpdate{item->session, std::move(*update)})) break;
  }
  bool was_idle = true;
  {
    std::lock_guard lock(state->mutex);
    // A session that ended normally left the owner `Idle` and its result published, and that
    // result is kept. The published state is cleared below only when a start or a session was cut
    // short.
    was_idle = std::holds_alternative<State::Idle>(state->state.owner);
    state->state.owner = State::Idle{};
  }
  // Without this, `end_open_session` could wait forever for a terminal event that no one is left
  // to apply.
  state->left_active.notify_one();
  if (!was_idle) observable.set_pairing(std::nullopt);
}

asio::awaitable<std::expected<void, Rejection>> PairingRequests::start_pairing(std::optional<std::string> receiver_uid) {
  if (h_.gate.is_suspended()) co_return std::unexpected(Rejection::ReceiverBusy);
  PairingSessionId id;
  {
    std::lock_guard lock(h_.state->mutex);
    auto& st = h_.state->state;
    if (!std::holds_alternative<State::Idle>(st.owner)) {
      QF_WARN(kTarget, "pairing start requested while a session is already active");
      co_return std::unexpected(Rejection::SessionActive);
    }
    // Ids count up from 0 under the lock, and a start that fails still uses up its number, so a
    // higher id means a later start; `next_pairing` relies on this order.
    id = PairingSessionId{st.next_session++};
    st.owner = State::Admitted{id};
  }
  // Created after the lock above is released, since its destructor locks the same mutex. From here
  // each way out that does not activate the session, the timeout included, gives the admission
  // back.
  PairingOwner owner(h_.state, id);

  auto access = co_await rt::with_timeout(h_.timings.receiver_wait,
                                          h_.receiver_access.exclusive(device::receiver_access::kPairingClaim));
  if (!access) {
    QF_WARN(kTarget, "timed out waiting for receiver capture to stop; pairing not started");
    co_return std::unexpected(Rejection::ReceiverBusy);
  }
  // Declared after `owner`, so it is destroyed first and the mutex is free when the destructor of
  // `owner` locks it. The other order would lock it twice on one thread.
  std::lock_guard lock(h_.state->mutex);
  co_return start_session(h_.state->state, std::move(receiver_uid), std::move(*access), id, h_.observable,
                          h_.commands);
}

std::expected<void, Rejection> PairingRequests::pair_device(const Address& address) {
  std::lock_guard lock(h_.state->mutex);
  auto* active = std::get_if<State::Active>(&h_.state->state.owner);
  if (!active) {
    QF_WARN(kTarget, "pair requested without an active session", {{"address", address_text(address)}});
    return std::unexpected(Rejection::NoActiveSession);
  }
  const auto found = active->discovered.find(address);
  if (found == active->discovered.end()) {
    QF_WARN(kTarget, "pair requested for an unknown device", {{"address", address_text(address)}});
    return std::unexpected(Rejection::UnknownDevice);
  }
  // Sent before the flag is set, so after a failed send discovery events are still applied. The
  // lock keeps an answering event from being applied before the state says `Pairing`.
  if (!h_.commands.send(PairingCommand{PairingCommand::Pair{found->second, active->session}}))
    return std::unexpected(Rejection::WatcherUnavailable);
  active->pair_requested = true;
  h_.observable.set_pairing(state_of(ipc::PairingState::Pairing{}));
  return {};
}

std::expected<void, Rejection> PairingRequests::cancel_pairing() {
  std::lock_guard lock(h_.state->mutex);
  auto cancelled = cancel_session(h_.state->state, h_.observable, h_.commands);
  if (!cancelled) return std::unexpected(cancelled.error());
  return {};
}

asio::awaitable<void> PairingRequests::end_open_session() {
  std::optional<PairingSessionId> open;
  {
    std::lock_guard lock(h_.state->mutex);
    auto cancelled = cancel_session(h_.state->state, h_.observable, h_.commands);
    if (cancelled) open = *cancelled;
  }
  if (!open) co_return;
  QF_INFO(kTarget, "cancelling the open pairing session before exit", {{"session", watchers::pairing::debug(*open)}});
  for (;;) {
    {
      std::lock_guard lock(h_.state->mutex);
      const auto* active = std::get_if<State::Active>(&h_.state->state.owner);
      // Comparing the id ends the wait even if a newer session has become active. The lock is
      // dropped before waiting, because `run_event_task` needs it to apply the terminal event.
      if (!active || active->session != *open) co_return;
    }
    // A permit left by an earlier session's end only costs one more look.
    co_await h_.state->left_active.notified();
  }
}

asio::awaitable<std::optional<ipc::PairingEvent>> PairingRequests::next_pairing() {
  auto guard = co_await h_.updates->mutex.lock();
  const auto deadline = std::chrono::steady_clock::now() + h_.timings.next_update;
  for (;;) {
    // Worked out again for each item, so stale updates do not extend the wait: with the default 20
    // seconds, one that arrives after 5 leaves 15.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto item = co_await rt::with_timeout(left, h_.updates->rx.recv());
    if (!item || !*item) co_return std::nullopt;
    std::optional<std::uint64_t> current;
    {
      std::lock_guard lock(h_.state->mutex);
      // Read after the update arrives, because a new session may have begun during the wait. If it
      // is 4, an update tagged 3 is skipped and one tagged 4 is returned.
      current = h_.state->state.current_session;
    }
    // An update of an earlier session is stale: the client asked after a
    // newer session began.
    if (current && (**item).session.value < *current) continue;
    co_return std::move((**item).update);
  }
}

asio::awaitable<std::expected<void, ipc::PairingFailure>> PairingRequests::unpair_device(
    core::hid::route::DeviceRoute route) {
  using F = ipc::PairingFailure;
  if (h_.gate.is_suspended()) co_return std::unexpected(F{F::ReceiverBusy{}});
  auto access = co_await rt::with_timeout(h_.timings.receiver_wait,
                                          h_.receiver_access.exclusive(device::receiver_access::kPairingClaim));
  if (!access) {
    QF_WARN(kTarget, "timed out waiting for the receiver; device not unpaired", {{"route", route.to_string()}});
    co_return std::unexpected(F{F::ReceiverBusy{}});
  }
  auto result = co_await dp::unpair_device(route, h_.transport);
  // Gives the receiver back before the result is reported and the refresh requested, instead of
  // when the coroutine ends.
  access.reset();
  if (!result) {
    QF_WARN(kTarget, "unpair failed", {{"route", route.to_string()}, {"error", result.error().to_string()}});
    co_return std::unexpected(pairing_error_for_ipc(result.error()));
  }
  QF_INFO(kTarget, "device unpaired", {{"route", route.to_string()}});
  h_.inventory_refresh.request_inventory_refresh();
  co_return std::expected<void, F>{};
}

}  // namespace quillfen::agent_core::pairing
