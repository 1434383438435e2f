// What the Bolt and the Unifying-family receiver probes share: their inputs
// and the concurrent slot phase.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/host_lock.hpp"
#include "device/inventory/cache.hpp"
#include "device/inventory/lifecycle.hpp"
#include "device/inventory/probe_cache.hpp"
#include "device/inventory/state.hpp"
#include "hid/device_info.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "log/repeat.hpp"

namespace quillfen::device::inventory::probe {

// The Unifying-family probe's own bounds on single register steps.
struct RegisterTimings {
  std::chrono::steady_clock::duration pairing_count = std::chrono::milliseconds(750);
  std::chrono::steady_clock::duration receiver_uid = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration trigger_attempt = std::chrono::milliseconds(750);
  std::chrono::steady_clock::duration trigger_retry_delay = std::chrono::milliseconds(300);
  std::chrono::steady_clock::duration notifications = std::chrono::milliseconds(750);
};

// A duration as log fields show it: "750ms".
std::string duration_text(std::chrono::steady_clock::duration d);

// Everything a receiver probe is handed by the build. `cache` is read
// only and must outlive the probe.
struct ReceiverProbeInput {
  hid::HidDeviceInfo info;
  ChannelPtr channel;
  std::optional<hidpp::channel::observation::ReceiverObservation> hub;
  std::shared_ptr<LifecycleObserver> observer;
  const ProbeCacheMap* cache = nullptr;
  InventoryTimings timings;
  std::chrono::system_clock::time_point now;
  std::optional<host_lock::HostLockGuard> lock;
  // The walk's own retry timings (tests shorten them).
  features::WalkTimings walk = {};
  RegisterTimings registers = {};
  ReceiverPass pass = {};
  // What this inventory has already told about its receivers (none: every
  // finding is told).
  std::shared_ptr<log::RepeatGate> repeats;
};

// One slot for the slot phase.
struct SlotJob {
  std::uint8_t slot = 0;
  std::optional<ProbeCacheKey> key;
  bool live = false;
  std::chrono::steady_clock::duration budget{};
};

// A slot's outcome: its identity, its record, and whether its probe ran out
// of time (then the identity is the cached one, or empty).
struct SlotOutcome {
  hid::probe_cache::ProbedFeatures probe;
  CacheUpdate update;
  bool timed_out = false;
};

// Runs every slot probe side by side, each under its own budget; outcomes in
// job order.
asio::awaitable<std::vector<SlotOutcome>> probe_slots(const ReceiverProbeInput& input, std::vector<SlotJob> jobs);

}  // namespace quillfen::device::inventory::probe
