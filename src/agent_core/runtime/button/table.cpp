/*
 * Turns button messages into changes of a map keyed by source and control, plus an ordered list of
 * outcomes for the caller to carry out. A press enters through `apply` as `Pressed` and leaves
 * with `Ended`, whether it was released, replaced or canceled. Stamped messages are compared with
 * the epoch last given to `check_epoch`, so that call has to come before `apply` for a new epoch
 * to count. For holds, the caller takes `due_holds`, may apply more messages, then passes the same
 * tickets to `fire_holds`, which checks each one again.
 */
#include "agent_core/runtime/button/table.hpp"

#include <algorithm>
#include <functional>

namespace quillfen::agent_core::runtime::button {

namespace {
using core::binding::Action;
using quillfen::hook::linux::pointer::PointerTarget;

// The form sits above the low 16 bits and the cid is mixed in below: form 2 with cid 0x53 gives
// 0x20053. A button without a cid hashes by its form alone.
std::size_t control_hash(const LifecycleControl& c) noexcept {
  const auto cid = c.button.cid();
  return (static_cast<std::size_t>(c.button.form()) << 16) ^ (cid ? cid->value : 0U);
}

bool is_window_captured(const CapturedTarget& t) noexcept {
  return t.mode == CaptureMode::Captured || t.mode == CaptureMode::CapturedNavigation;
}

// Equal kinds, and for windows equal pid and window id.
bool same_target(const PointerTarget& a, const PointerTarget& b) noexcept {
  if (a.kind != b.kind) return false;
  // Pid and window id count for windows only, so two targets of kind `Unknown` are the same target
  // here.
  return a.kind != PointerTarget::Kind::Window || (a.pid == b.pid && a.window == b.window);
}
}  // namespace

std::string_view name(CancelReason reason) noexcept {
  switch (reason) {
    case CancelReason::RepeatedDown: return "RepeatedDown";
    case CancelReason::StaleHold: return "StaleHold";
    case CancelReason::SourceEnded: return "SourceEnded";
    case CancelReason::Invalidated: return "Invalidated";
    case CancelReason::Shutdown: return "Shutdown";
  }
  // Reached only by a value outside the enumerators, since each of those returns above.
  return "Shutdown";
}

std::size_t SourceControlHash::operator()(const std::pair<PressSource, LifecycleControl>& k) const noexcept {
  return k.first.hash() * 31 + control_hash(k.second);
}

std::size_t TicketHash::operator()(const PressTicket& t) const noexcept {
  // The press id tells apart two presses of the same control on the same source, which share the
  // rest of the hash.
  return std::hash<std::uint64_t>{}(t.press_id) ^ (t.source.hash() * 31 + control_hash(t.control));
}

// The pointer leads into the map: inserting other presses leaves it valid, removing this one does
// not. After a repeated down it shows the newer press.
const LifecycleEntry* LifecycleTable::find(const PressSource& source, const LifecycleControl& control) const {
  auto it = entries_.find(Key{source, control});
  return it == entries_.end() ? nullptr : &it->second;
}

// Any difference counts, not only a higher number. A jump from 3 to 5 cancels once, and messages
// stamped 4 are then dropped by `apply`.
bool LifecycleTable::check_epoch(std::uint64_t epoch, Outcomes& out) {
  if (epoch == seen_epoch_) return false;
  cancel_all(CancelReason::Invalidated, out);
  seen_epoch_ = epoch;
  return true;
}

// A long press still pending here never reached its hold, so its tap runs now. `Run` must precede
// `Ended`: the worker lets go of a held shortcut on `Ended`, and the reverse order would press it
// with nothing left to release it.
void LifecycleTable::finish(LifecycleEntry entry, Outcomes& out) {
  if (auto* lp = std::get_if<LongPress>(&entry.pending)) out.push_back(Run{lp->tap, entry});
  out.push_back(Ended{std::move(entry), std::nullopt});
}

void LifecycleTable::remove_if(auto predicate, CancelReason reason, Outcomes& out) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (predicate(it->second)) {
      // The entry is moved out before the erase destroys it. The endings come in the map's
      // iteration order, which callers can't rely on.
      out.push_back(Ended{std::move(it->second), reason});
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void LifecycleTable::cancel_all(CancelReason reason, Outcomes& out) {
  remove_if([](const LifecycleEntry&) { return true; }, reason, out);
}

void LifecycleTable::apply(ButtonLifecycleEvent message, Outcomes& out) {
  auto insert = [&](LifecycleEntry entry) {
    Key key{entry.ticket.source, entry.ticket.control};
    // `try_emplace` gets a copy, so `entry` is still whole for the lines below. If the key is
    // taken, the old press ends before the new one is reported, and a shortcut it held is released
    // first.
    auto [it, fresh] = entries_.try_emplace(std::move(key), entry);
    if (!fresh) {
      out.push_back(Ended{std::move(it->second), CancelReason::RepeatedDown});
      it->second = entry;
    }
    out.push_back(Pressed{std::move(entry)});
  };

  std::visit(
      [&](auto& m) {
        using M = std::remove_cvref_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Press>) {
          if (m.stamp != seen_epoch_) return;
          insert(std::move(m.entry));
        } else if constexpr (std::is_same_v<M, Pulse>) {
          if (m.stamp != seen_epoch_) return;
          // Built before the entry is moved away on the next line.
          Key key{m.entry.ticket.source, m.entry.ticket.control};
          insert(std::move(m.entry));
          // A pulse is press and release in one message. Its entry leaves the table at once, so a
          // long press always resolves to its tap and no hold can come due.
          auto node = entries_.extract(key);
          finish(std::move(node.mapped()), out);
        } else if constexpr (std::is_same_v<M, Release>) {
          if (m.stamp != seen_epoch_) return;
          auto node = entries_.extract(Key{m.source, m.control});
          // The press may already have been canceled; its late release then does nothing.
          if (node.empty()) return;
          LifecycleEntry entry = std::move(node.mapped());
          // The time of the release decides, not the time it is handled. With a deadline at 500
          // ms, a release at 480 handled at 520 is still a tap; one at exactly 500 is a hold.
          if (auto* lp = std::get_if<LongPress>(&entry.pending); lp && m.at >= lp->hold_deadline) {
            Action hold = std::move(lp->hold);
            // Destroys the `LongPress`, so the hold action had to be moved out first. It also
            // keeps `finish` from running the tap as well.
            entry.pending = HoldFired{};
            out.push_back(Run{std::move(hold), entry});
          }
          finish(std::move(entry), out);
        } else if constexpr (std::is_same_v<M, ResolveGesture>) {
          if (m.stamp != seen_epoch_) return;
          auto it = entries_.find(Key{m.ticket.source, m.ticket.control});
          // The press id guards against a newer press of the same control. The entry stays in the
          // table, since only its release or a cancel ends it.
          if (it == entries_.end() || it->second.ticket.press_id != m.ticket.press_id) return;
          out.push_back(Run{std::move(m.action), it->second});
        } else if constexpr (std::is_same_v<M, CancelPress>) {
          auto it = entries_.find(Key{m.ticket.source, m.ticket.control});
          if (it == entries_.end() || it->second.ticket.press_id != m.ticket.press_id) return;
          out.push_back(Ended{std::move(it->second), CancelReason::StaleHold});
          entries_.erase(it);
        } else if constexpr (std::is_same_v<M, EndSource>) {
          remove_if([&](const LifecycleEntry& e) { return e.ticket.source == m.source; }, CancelReason::SourceEnded,
                    out);
        } else if constexpr (std::is_same_v<M, EndHookSources>) {
          remove_if([](const LifecycleEntry& e) { return e.ticket.source.is_hook(); }, CancelReason::SourceEnded,
                    out);
        } else if constexpr (std::is_same_v<M, ProfileChanged> || std::is_same_v<M, Wake>) {
          // Wake-ups only: the checks around them do the work.
        } else {
          static_assert(std::is_same_v<M, TargetChanged>);
          remove_if(
              [&](const LifecycleEntry& e) {
                // Presses without a captured window are left alone, and so are those whose target
                // is still the same.
                return is_window_captured(e.target) && !same_target(e.target.target, m.target);
              },
              CancelReason::Invalidated, out);
        }
      },
      message);
}

bool LifecycleTable::has_due_hold(Clock::time_point now) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
    const auto* lp = std::get_if<LongPress>(&kv.second.pending);
    return lp && lp->hold_deadline <= now;
  });
}

// Presses whose hold has fired don't count, so a button kept down causes no further timed
// wake-ups.
std::optional<Clock::time_point> LifecycleTable::next_hold_deadline() const {
  std::optional<Clock::time_point> next;
  for (const auto& [key, entry] : entries_) {
    const auto* lp = std::get_if<LongPress>(&entry.pending);
    if (lp && (!next || lp->hold_deadline < *next)) next = lp->hold_deadline;
  }
  return next;
}

// Returns copies of the tickets, because messages applied before `fire_holds` may remove or
// replace the entries.
std::vector<PressTicket> LifecycleTable::due_holds(Clock::time_point now) const {
  std::vector<PressTicket> due;
  for (const auto& [key, entry] : entries_) {
    const auto* lp = std::get_if<LongPress>(&entry.pending);
    if (lp && lp->hold_deadline <= now) due.push_back(entry.ticket);
  }
  return due;
}

void LifecycleTable::fire_holds(const std::vector<PressTicket>& expired, Clock::time_point now, Outcomes& out) {
  for (const PressTicket& ticket : expired) {
    auto it = entries_.find(Key{ticket.source, ticket.control});
    // The whole ticket is compared, so a newer press under the same key doesn't inherit the older
    // one's hold.
    if (it == entries_.end() || !(it->second.ticket == ticket)) continue;
    auto* lp = std::get_if<LongPress>(&it->second.pending);
    if (!lp || lp->hold_deadline > now) continue;
    Action hold = std::move(lp->hold);
    it->second.pending = HoldFired{};
    out.push_back(Run{std::move(hold), it->second});
  }
}

// With A expired, [Pressed B, Run A, Ended A] becomes [Run A, Ended A, Pressed B], provided A's
// entries say `HoldFired`. A press in `expired` that was released in time or canceled before
// firing keeps its place. The partition must be stable, or `Ended A` could overtake `Run A`.
void order_sweep_outcomes(Outcomes& outcomes, const std::vector<PressTicket>& expired) {
  auto fired_early = [&](const LifecycleOutcome& o) {
    const LifecycleEntry* e = nullptr;
    if (const auto* r = std::get_if<Run>(&o)) e = &r->entry;
    if (const auto* d = std::get_if<Ended>(&o)) e = &d->entry;
    if (!e || !std::holds_alternative<HoldFired>(e->pending)) return false;
    return std::find(expired.begin(), expired.end(), e->ticket) != expired.end();
  };
  std::stable_partition(outcomes.begin(), outcomes.end(), fired_early);
}

}  // namespace quillfen::agent_core::runtime::button
