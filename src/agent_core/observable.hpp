// The published agent state: one `AgentSnapshot` in a watch channel. Writers
// change one part at a time; a change that leaves the part equal publishes
// nothing, and every publication raises `revision` by one and wakes the
// readers. Readers subscribe, copy under a short borrow and await
// `changed()`; never set or await while holding a borrow.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device/inventory/snapshot.hpp"
#include "ipc/records.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::observable {

inline constexpr std::string_view kAgentVersion = "0.8.13";

// Version "0.8.13", protocol 35, revision 1, nothing else known yet.
ipc::AgentSnapshot initial_snapshot();

// Clones share one sending side.
class Observable {
 public:
  using Sender = rt::Watch<ipc::AgentSnapshot>::Sender;
  using Receiver = rt::Watch<ipc::AgentSnapshot>::Receiver;

  explicit Observable(Sender sender) : sender_(std::make_shared<Sender>(std::move(sender))) {}

  // A new channel holding the initial snapshot; its first receiver is
  // dropped, readers subscribe later.
  static Observable create();

  Receiver subscribe() const { return sender_->subscribe(); }
  // A copy of the published value, taken under the channel's lock.
  ipc::AgentSnapshot snapshot() const { return *sender_->borrow(); }
  std::uint64_t revision() const { return sender_->borrow()->revision; }

  // Runs `change(AgentSnapshot&) -> bool` under the value's lock; when it
  // reports a change the revision is raised and readers are woken. The
  // function must leave the value as it was when it reports none.
  template <class F>
  bool update(F&& change) {
    return sender_->send_if_modified([&](ipc::AgentSnapshot& s) {
      if (!change(s)) return false;
      ++s.revision;
      return true;
    });
  }

  // State, receivers, standalone devices and the inventory flag, together.
  void set_inventory(ipc::InventoryState state, std::vector<device::inventory::ReceiverInfo> receivers,
                     std::vector<device::inventory::StandaloneDevice> standalone, bool inventory_flag);
  void set_pairing(std::optional<ipc::PairingState> pairing);
  // Runs `change(std::optional<PairingState>&) -> bool` on the pairing part
  // in place; publishes only when it reports a change.
  template <class F>
  bool update_pairing(F&& change) {
    return update([&](ipc::AgentSnapshot& s) { return change(s.pairing); });
  }
  void set_launch_at_login(bool on);
  // The two flags the accessibility pass writes together.
  void set_accessibility(bool granted, bool input_hook_installed);
  void set_input_monitoring(bool granted);
  void set_camera_active(bool active);
  // The controls of `route` that its capture session diverts and the device
  // was last seen not to divert, in place of those listed for it before.
  void set_lost_controls(const core::hid::route::DeviceRoute& route, const std::vector<std::uint16_t>& cids);

 private:
  std::shared_ptr<Sender> sender_;
};

}  // namespace quillfen::agent_core::observable
