// The apply pass on a new inventory, what it keeps from one pass to the
// next, and the choice of the active device it shares with the reload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillfen::core::config {
struct Config;
}

namespace quillfen::core::hid::inventory {
struct ReceiverInfo;
struct StandaloneDevice;
}  // namespace quillfen::core::hid::inventory
namespace quillfen::device::inventory {
using core::hid::inventory::ReceiverInfo;
using core::hid::inventory::StandaloneDevice;
}  // namespace quillfen::device::inventory

namespace quillfen::agent_core::orchestrator {

class Orchestrator;
struct ManagedDevice;

// What one apply pass leaves to the next: a replay asked for, and the
// devices whose connect-time writes the next passes repeat (by key, with
// the passes left). Only `apply_inventory` takes from it.
class InventoryApply {
 public:
  // The next pass writes every online device again as if newly seen.
  void request_replay() noexcept { replay_ = true; }
  bool replay_requested() const noexcept { return replay_; }

  bool awaits_confirmations() const noexcept { return !confirmations_.empty(); }
  const std::unordered_map<std::string, std::uint8_t>& confirmations() const noexcept { return confirmations_; }

 private:
  friend void apply_inventory(Orchestrator& orchestrator, const std::vector<device::inventory::ReceiverInfo>& receivers,
                              const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag);

  bool replay_ = false;
  std::unordered_map<std::string, std::uint8_t> confirmations_;
};

// A new inventory: publish it, rebuild the managed devices, choose the
// active device, write the connect-time settings of the devices that just
// came online (and of those still pending confirmation), re-arm capture.
// A requested replay is taken by this pass alone.
void apply_inventory(Orchestrator& orchestrator, const std::vector<device::inventory::ReceiverInfo>& receivers,
                     const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag);

// The active index: the selected device when online, else the first online
// device that is not raw HID, else the selected one, else the first that is
// not raw HID, else 0 (past the end of an empty list).
std::size_t choose_active_device(const core::config::Config& config, const std::vector<ManagedDevice>& devices);

}  // namespace quillfen::agent_core::orchestrator
