/*
 * Counts the incomplete checks of each node and decides which inventory to publish after each.
 * `record` raises the counters, then replays the stored inventory for the first three failures and
 * hands back the live result from the fourth on. `complete` ends the run by erasing the counters
 * and sets what later failures replay. Both maps are held by reference and must outlive the
 * ledger.
 */
#include "device/inventory/ledger.hpp"

#include "log/log.hpp"

namespace quillfen::device::inventory::ledger {

namespace {

// Stops at 255, since wrapping to 0 would start the replay grace and the retire streak over.
void bump(std::uint8_t& v) noexcept {
  if (v < 255) ++v;
}

}  // namespace

std::string_view to_string(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::ArrivalReplay: return "arrival replay";
    case FailureKind::Probe: return "probe";
    case FailureKind::Partial: return "partial answer";
  }
  return "probe";
}

RecordOutcome NodeLedger::record(const std::string& node, std::optional<ReceiverInfo> live,
                                 std::uint8_t retire_threshold, FailureKind kind) {
  NodeFailures& f = failures_[node];
  switch (kind) {
    case FailureKind::ArrivalReplay:
      bump(f.arrival_failures);
      f.probe_failures = 0;
      break;
    case FailureKind::Probe:
      bump(f.probe_failures);
      break;
    case FailureKind::Partial:
      f.probe_failures = 0;
      break;
  }
  bump(f.failures);
  const std::uint8_t streak = kind == FailureKind::ArrivalReplay ? f.arrival_failures : f.probe_failures;
  const bool retire = kind != FailureKind::Partial && streak >= retire_threshold;

  // With an inventory stored, failures 1 to 3 publish it. The fourth removes it, so the warning is
  // logged once and a fifth failure publishes the live result without it.
  if (f.failures >= 4) {
    if (take_last_good(node)) {
      QF_WARN(kTarget, "node check failures exhausted the replay grace — surfacing the live result",
              {{"failures", f.failures}, {"channel_failures", streak}, {"failure_kind", to_string(kind)}});
    }
    return RecordOutcome{std::move(live), retire};
  }
  auto it = last_good_.find(node);
  if (it == last_good_.end()) return RecordOutcome{std::move(live), retire};
  QF_DEBUG(kTarget, "node check incomplete — replaying its last good inventory",
           {{"failures", f.failures}, {"channel_failures", streak}, {"failure_kind", to_string(kind)}});
  return RecordOutcome{it->second, retire};
}

void NodeLedger::complete(const std::string& node, const std::optional<ReceiverInfo>& live) {
  failures_.erase(node);
  if (live) {
    last_good_.insert_or_assign(node, *live);
  } else {
    last_good_.erase(node);
  }
}

std::optional<ReceiverInfo> NodeLedger::take_last_good(const std::string& node) {
  auto it = last_good_.find(node);
  if (it == last_good_.end()) return std::nullopt;
  ReceiverInfo info = std::move(it->second);
  last_good_.erase(it);
  return info;
}

}  // namespace quillfen::device::inventory::ledger
