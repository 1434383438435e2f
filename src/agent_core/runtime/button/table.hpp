// The lifecycle table of the button worker as pure logic: each message, epoch
// change and due hold becomes a change of the table and the outcomes it asks
// to be carried out. Time comes in as `now`; nothing here runs an action.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent_core/runtime/button.hpp"

namespace quillfen::agent_core::runtime::button {

inline constexpr std::string_view kRuntimeTarget = "quillfen_agent_core::runtime";

enum class CancelReason : std::uint8_t { RepeatedDown = 0, StaleHold = 1, SourceEnded = 2, Invalidated = 3, Shutdown = 4 };
std::string_view name(CancelReason reason) noexcept;

struct Pressed {
  LifecycleEntry entry;
  friend bool operator==(const Pressed&, const Pressed&) = default;
};
struct Ended {
  LifecycleEntry entry;
  std::optional<CancelReason> reason;  // none: an ordinary release
  friend bool operator==(const Ended&, const Ended&) = default;
};
struct Run {
  core::binding::Action action;
  LifecycleEntry entry;
  friend bool operator==(const Run&, const Run&) = default;
};
using LifecycleOutcome = std::variant<Pressed, Ended, Run>;
using Outcomes = std::vector<LifecycleOutcome>;

struct SourceControlHash {
  std::size_t operator()(const std::pair<PressSource, LifecycleControl>& k) const noexcept;
};
struct TicketHash {
  std::size_t operator()(const PressTicket& t) const noexcept;
};

class LifecycleTable {
 public:
  explicit LifecycleTable(std::uint64_t seen_epoch) noexcept : seen_epoch_(seen_epoch) {}

  std::uint64_t seen_epoch() const noexcept { return seen_epoch_; }
  std::size_t size() const noexcept { return entries_.size(); }
  const LifecycleEntry* find(const PressSource& source, const LifecycleControl& control) const;

  // When `epoch` is not the one last acted on, ends every lifecycle with
  // `Invalidated` and remembers it; true when it did.
  bool check_epoch(std::uint64_t epoch, Outcomes& out);

  // Applies one message. Stamped messages of another epoch do nothing.
  void apply(ButtonLifecycleEvent message, Outcomes& out);

  // Removes every lifecycle, each ended with `reason`.
  void cancel_all(CancelReason reason, Outcomes& out);

  bool has_due_hold(Clock::time_point now) const;
  // The earliest deadline of a long press whose hold has not fired; none
  // when no hold is pending.
  std::optional<Clock::time_point> next_hold_deadline() const;
  // The tickets of long presses whose deadline is at or before `now`.
  std::vector<PressTicket> due_holds(Clock::time_point now) const;
  // Fires the hold of each ticket still current and due at `now`; its entry
  // stays, as hold fired, until its release.
  void fire_holds(const std::vector<PressTicket>& expired, Clock::time_point now, Outcomes& out);

 private:
  using Key = std::pair<PressSource, LifecycleControl>;
  void remove_if(auto predicate, CancelReason reason, Outcomes& out);
  static void finish(LifecycleEntry entry, Outcomes& out);

  std::uint64_t seen_epoch_;
  std::unordered_map<Key, LifecycleEntry, SourceControlHash> entries_;
};

// Puts the hold actions (and endings) of the presses in `expired` before
// every other outcome, keeping the order within each group, so a hold that
// came due runs before the messages drained in the same sweep.
void order_sweep_outcomes(Outcomes& outcomes, const std::vector<PressTicket>& expired);

}  // namespace quillfen::agent_core::runtime::button
