// The collaborators the inventory build and its node probes call: receiver
// probes, the slot probe, the probe lock, the node ledger and the lifecycle
// listener. The agent wires the inventory's own; tests pass their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "device/host_lock.hpp"
#include "device/inventory/features.hpp"
#include "device/inventory/ledger.hpp"
#include "device/inventory/state.hpp"
#include "hidpp/channel/observation/receiver.hpp"

namespace quillfen::device::inventory {

using WallTime = std::chrono::system_clock::time_point;

// What the slot probe found at one device index.
struct ProbedSlot {
  std::optional<core::config::DeviceModelInfo> model_info;
  std::optional<std::string> marketing_name;  // bytes as the device sent them
  std::optional<core::config::Capabilities> capabilities;  // none: the walk did not complete
  std::uint8_t offline = 0;
  std::optional<hid::probe_cache::BatteryInfo> battery;
  std::optional<core::config::DeviceKind> kind;
  SlotRecord record;
};

// The ledger's answer for one failed check.
struct LedgerVerdict {
  std::optional<ReceiverInfo> publish;
  bool retire = false;
};

struct InventoryParts {
  using ReceiverProbe = std::function<asio::awaitable<ReceiverProbeResult>(
      hidpp::channel::observation::ReceiverObservation, ChannelPtr, hid::HidDeviceInfo,
      std::shared_ptr<LifecycleObserver>, const ProbeCacheMap&, const InventoryTimings&, WallTime,
      std::optional<host_lock::HostLockGuard>, ReceiverPass)>;
  using SlotProbe = std::function<asio::awaitable<ProbedSlot>(ChannelPtr, std::uint8_t, ProbeCacheKey,
                                                              std::shared_ptr<LifecycleObserver>, const ProbeCacheMap&,
                                                              WallTime)>;
  using ProbeLock =
      std::function<asio::awaitable<host_lock::Outcome>(const hid::HidDeviceInfo&, const InventoryTimings&)>;
  using LedgerRecord =
      std::function<LedgerVerdict(InventoryState&, const std::string& node, std::optional<ReceiverInfo> live,
                                  std::uint8_t threshold, ledger::FailureKind kind)>;
  // The lifecycle listener of a new channel, registered on it.
  using MakeLifecycle = std::function<std::optional<LifecycleRegistration>(
      const ChannelPtr&, const rt::MpscSender<HidEventSource>&)>;

  ReceiverProbe bolt;
  ReceiverProbe unifying;
  SlotProbe slot;
  ProbeLock lock;
  LedgerRecord ledger;
  MakeLifecycle lifecycle;
};

// The inventory's own probes, ledger and lifecycle listener.
InventoryParts default_parts(features::WalkTimings walk = {});


}  // namespace quillfen::device::inventory
