// The node ledger: replays a receiver's last good inventory through up to
// three incomplete checks in a row, so a partial answer does not make its
// devices flicker, and tells the build when one kind of failure keeps
// repeating.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "device/inventory/snapshot.hpp"
#include "device/inventory/state.hpp"

namespace quillfen::device::inventory::ledger {

inline constexpr std::string_view kTarget = "quillfen_device::inventory::ledger";

// `Partial`: the receiver answered with devices, but its list may be short
// (a slot it could not read, a count it would not give). It is replayed
// like any incomplete check; since the channel plainly works, it breaks a
// probe streak and never retires the channel.
enum class FailureKind : std::uint8_t { ArrivalReplay, Probe, Partial };
// "arrival replay", "probe", "partial answer".
std::string_view to_string(FailureKind kind) noexcept;

inline constexpr std::uint8_t kArrivalReplayRetire = 4;
inline constexpr std::uint8_t kProbeRetire = 2;

struct RecordOutcome {
  std::optional<ReceiverInfo> publish;
  bool retire = false;
};

// Works over the build's own maps, which live across passes.
class NodeLedger {
 public:
  NodeLedger(NodeFailuresMap& failures, LastGoodMap& last_good) : failures_(failures), last_good_(last_good) {}

  // One incomplete check of `node`.
  RecordOutcome record(const std::string& node, std::optional<ReceiverInfo> live, std::uint8_t retire_threshold,
                       FailureKind kind);
  // A complete check: the failure record goes, `live` becomes the last good
  // inventory (none removes it).
  void complete(const std::string& node, const std::optional<ReceiverInfo>& live);
  std::optional<ReceiverInfo> take_last_good(const std::string& node);

 private:
  NodeFailuresMap& failures_;
  LastGoodMap& last_good_;
};

}  // namespace quillfen::device::inventory::ledger
