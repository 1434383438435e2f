// The inventory build's records: its memory between passes, its timings,
// the node channel registry and the outcome of one node probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/host_lock.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/inventory/probe_cache.hpp"
#include "device/inventory/snapshot.hpp"
#include "hid/device_info.hpp"
#include "hid/probe_cache.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel.hpp"
#include "rt/mpsc.hpp"
#include "log/repeat.hpp"

namespace quillfen::device::inventory {

inline constexpr std::string_view kTarget = "quillfen_device::inventory";
inline constexpr std::string_view kPersistTarget = "quillfen_device::inventory::persist";
inline constexpr std::string_view kProbeTarget = "quillfen_device::inventory::probe";
inline constexpr std::string_view kDirectTarget = "quillfen_device::inventory::probe::direct";

using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

// The kind of HID++ lifecycle event a receiver channel reports.
enum class HidEventSource : std::uint8_t {
  ReceiverConnection = 0,
  WirelessDeviceStatus = 1,
  UnifiedBattery = 2,
  AdcMeasurement = 3,
};
std::string_view to_string(HidEventSource s) noexcept;

struct InventoryTimings {
  std::chrono::steady_clock::duration host_lock_budget = host_lock::kBudget;
  std::chrono::steady_clock::duration receiver_probe_budget = std::chrono::seconds(13);
  std::chrono::steady_clock::duration node_probe_budget = std::chrono::seconds(25);
  std::chrono::steady_clock::duration arrival_window = std::chrono::milliseconds(1500);
  std::chrono::steady_clock::duration bolt_slot_budget = std::chrono::seconds(10);
  std::chrono::steady_clock::duration unifying_slot_budget = std::chrono::milliseconds(3500);
  std::chrono::steady_clock::duration unifying_fresh_slot_budget = std::chrono::milliseconds(750);
};

enum class NodeProbeKind : std::uint8_t {
  Accepted = 0,
  Complete = 1,
  Failed = 2,
  ArrivalFailed = 3,
  Skipped = 4,
  Unsettled = 5,
};
std::string_view to_string(NodeProbeKind k) noexcept;

// The receiver probes' result (the node probe passes it on).
struct ReceiverProbeResult {
  std::vector<SlotRecord> slots;
  std::optional<ReceiverInfo> receiver;
  NodeProbeKind kind = NodeProbeKind::Failed;
};

struct NodeProbeOutcome {
  std::string node;
  ChannelPtr channel;
  std::vector<SlotRecord> slots;
  std::optional<ReceiverInfo> receiver;
  NodeProbeKind kind = NodeProbeKind::Failed;
};

// Whether the ids are a row of the receiver table.
bool is_known_receiver_product(std::uint16_t vendor_id, std::uint16_t product_id) noexcept;

class LifecycleObserver;

// The lifecycle listener registered on a node's channel.
struct LifecycleRegistration {
  std::shared_ptr<LifecycleObserver> observer;
  hidpp::channel::ListenerRegistration registration;
};

struct NodeChannel {
  enum class State : std::uint8_t { Live = 0, Retiring = 1 };
  State state = State::Live;
  hid::HidDeviceInfo info;
  ChannelPtr channel;
  std::optional<LifecycleRegistration> lifecycle;
};

// What a receiver probe is told of its node and its pass.
struct ReceiverPass {
  // The kernel's receiver driver (hid-logitech-dj) reads the node beside us.
  bool kernel_driver = false;
  // One of the watcher's timers started the pass; no event asked for it.
  bool timer_pass = false;
};

// One node to probe.
struct WorkItem {
  hid::HidDeviceInfo info;
  ChannelPtr channel;
  std::shared_ptr<LifecycleObserver> lifecycle;
  ReceiverPass pass;
};

// Failure counters of one node (the ledger's record).
struct NodeFailures {
  std::uint8_t probe_failures = 0;
  std::uint8_t arrival_failures = 0;
  std::uint8_t failures = 0;
  friend bool operator==(const NodeFailures&, const NodeFailures&) = default;
};

using LastGoodMap = std::unordered_map<std::string, ReceiverInfo>;
using NodeFailuresMap = std::unordered_map<std::string, NodeFailures>;

struct InventoryState {
  LastGoodMap last_good;
  NodeFailuresMap node_failures;
  std::shared_ptr<hid::probe_cache::ProbeCacheStore> probe_cache_store;
  ProbeCacheMap probe_cache;
  std::unordered_map<ProbeCacheKey, std::uint8_t, ProbeCacheKeyHash> probe_cache_misses;
  std::unordered_map<std::string, ProbeCacheKeySet> node_cache_keys;
  std::unordered_map<std::string, NodeChannel> node_channels;
  std::shared_ptr<hid::transport::HidTransport> transport;
  channel_cache::ChannelCache channel_cache;
  std::optional<rt::MpscSender<HidEventSource>> lifecycle_events;
  InventoryTimings timings;
  bool probe_cache_dirty = false;
  bool open_failed = false;
  bool repair_wanted = false;
  // Set by the watcher before each build: the pass was started by one of
  // its timers (recovery scan, settings confirmation), not by an event.
  bool timer_pass = false;
  // What the user has been told, so each finding is said once: that no
  // Logitech HID++ interface was found, and which nodes this user may not
  // open. Cleared when the finding goes, so it is said again if it returns.
  bool told_none_found = false;
  std::unordered_set<std::string> told_denied;
  // Other findings a pass meets again while nothing changes, by node.
  std::shared_ptr<log::RepeatGate> told = std::make_shared<log::RepeatGate>();
};

}  // namespace quillfen::device::inventory
