// The inventory watcher: a thread of its own that rebuilds and publishes the
// device inventory at start, on hotplug, on HID++ lifecycle events, after a
// resume or a clock gap, on settings confirmations and rescan requests, with
// repair retries and a recovery scan.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent_core/watchers/inventory/schedule.hpp"
#include "agent_core/watchers/inventory/standalone.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/inventory/parts.hpp"
#include "hid/device_io.hpp"
#include "hid/probe_cache.hpp"
#include "hid/transport.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::watchers::inventory {

inline constexpr std::string_view kThreadName = "quillfen-inventory-watcher";

// The watcher's message to the run loop: a snapshot, `Unavailable` (no
// snapshot), or `ForceReapply`: the next applied snapshot replays every
// online device's settings, as after a system resume.
struct InventoryUpdate {
  std::optional<device::inventory::InventorySnapshot> snapshot;
  bool replay = false;

  static InventoryUpdate force_reapply() { return InventoryUpdate{std::nullopt, true}; }
  bool is_force_reapply() const noexcept { return replay; }
  bool unavailable() const noexcept { return !snapshot && !replay; }
};

struct WatcherTimings {
  ScheduleTimings schedule;
  std::chrono::steady_clock::duration hotplug_settle = std::chrono::milliseconds(400);
  std::chrono::steady_clock::duration hid_event_settle = std::chrono::milliseconds(200);
  std::chrono::steady_clock::duration resume_settle = std::chrono::milliseconds(400);
  std::uint8_t unavailable_after_failed_builds = 3;
  std::uint32_t accepted_schema_version = hid::probe_cache::kSchemaVersion;
  device::inventory::InventoryTimings build;
};

// What the watcher needs from the agent.
struct WatcherHandles {
  std::shared_ptr<hid::transport::HidTransport> transport;
  hid::device_io::DeviceIoGate io_gate = hid::device_io::DeviceIoGate::subscribe();
  std::shared_ptr<hid::probe_cache::ProbeCacheStore> probe_cache_store;
  device::inventory::channel_cache::ChannelCache channel_cache;
  device::inventory::InventoryParts parts;
  WatcherTimings timings;
  // Read for the clock-gap check; tests move it.
  std::function<WallTime()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

using Request = std::monostate;

struct WatcherEnds {
  rt::MpscReceiver<InventoryUpdate> updates;
  rt::MpscSender<Request> confirmations;
  rt::MpscSender<Request> rescans;
};

// Starts the thread (not joined) on a runtime of its own. When the runtime
// or the thread cannot be made, logs a warning and sends `Unavailable`
// itself.
WatcherEnds spawn_inventory_watcher(WatcherHandles handles, const RuntimeSpawner& spawn = spawn_with_runtime);

// The watcher routine, on the caller's single-threaded runtime.
asio::awaitable<void> watch_inventory(WatcherHandles handles, rt::UnboundedSender<InventoryUpdate> updates,
                                      rt::MpscReceiver<Request> confirmations, rt::MpscReceiver<Request> rescans);

}  // namespace quillfen::agent_core::watchers::inventory
