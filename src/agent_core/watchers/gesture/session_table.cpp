/*
 * Moves a live session entry to its stopping state and works out when a restore still owed to a
 * device may run. The two restore functions decide from plain flags and a given time, and
 * listed_offline can supply the offline flag from an inventory snapshot. When retry_after_failure
 * returns no time, next_restore_step answers Nothing for a restore holding that result, until
 * something sets retry_at again.
 */
#include "agent_core/watchers/gesture/session_table.hpp"

namespace quillfen::agent_core::watchers::gesture {

const orchestrator::CapturePlanEntry* CaptureSessionEntry::plan_entry() const noexcept {
  if (const auto* a = std::get_if<session_state::Active>(&state)) return &a->plan_entry;
  if (const auto* s = std::get_if<session_state::Stopping>(&state)) return &s->plan_entry;
  return nullptr;
}

orchestrator::CapturePlanEntry* CaptureSessionEntry::plan_entry() noexcept {
  return const_cast<orchestrator::CapturePlanEntry*>(std::as_const(*this).plan_entry());
}

bool begin_stop(CaptureSessionEntry& entry, device::session::StopCause cause) {
  auto* active = std::get_if<session_state::Active>(&entry.state);
  if (!active) return false;
  // Both members are moved out first, because assigning the new state destroys the Active they
  // live in.
  session_state::Stopping stopping{std::move(active->stop), std::move(active->plan_entry)};
  // A session already gone has no receiver left; that is the same end.
  stopping.stop.send(cause);
  entry.state = std::move(stopping);
  return true;
}

namespace session_state {

RestoreStep next_restore_step(const OwedRestore& owed, bool offline, bool served, Clock::time_point now) noexcept {
  // A retry time equal to now counts as due.
  if (owed.in_flight || !owed.retry_at || *owed.retry_at > now) return RestoreStep::Nothing;
  // Being woken overrides both flags, so a device that just came back is tried even if the
  // inventory still lists it offline.
  if ((offline || !served) && !owed.woken) return RestoreStep::AwaitDevice;
  return RestoreStep::Run;
}

std::optional<Clock::time_point> retry_after_failure(bool offline, bool served, Clock::time_point now,
                                                     Clock::duration delay) noexcept {
  if (offline || !served) return std::nullopt;
  return now + delay;
}

}  // namespace session_state

bool listed_offline(const std::vector<device::inventory::ReceiverInfo>& receivers,
                    const core::hid::route::DeviceRoute& route) noexcept {
  using core::hid::route::DeviceRoute;
  const auto slot_offline = [&](const device::inventory::ReceiverInfo& r, std::uint8_t slot) {
    // The first device in the slot decides; an empty slot counts as not offline.
    for (const auto& d : r.devices)
      if (d.slot == slot) return !d.online;
    return false;
  };
  const auto on_receiver = [&](const std::string& uid, std::uint8_t slot) {
    for (const auto& r : receivers)
      if (r.uid && *r.uid == uid) return slot_offline(r, slot);
    return false;
  };
  if (const auto* b = std::get_if<DeviceRoute::Bolt>(&route.value)) return on_receiver(b->receiver_uid, b->slot);
  if (const auto* u = std::get_if<DeviceRoute::Unifying>(&route.value)) return on_receiver(u->receiver_uid, u->slot);
  // A direct route carries no receiver uid, so the first entry with its vendor and product ids
  // decides.
  if (const auto* d = std::get_if<DeviceRoute::Direct>(&route.value)) {
    for (const auto& r : receivers)
      if (r.vendor_id == d->vendor_id && r.product_id == d->product_id)
        return slot_offline(r, device::inventory::kDirectSlot);
  }
  return false;
}

}  // namespace quillfen::agent_core::watchers::gesture
