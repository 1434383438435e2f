// The shared handles a background device write needs. Cloning a context
// clones the references, never what they refer to.
#pragma once

#include <chrono>
#include <memory>

#include "agent_core/hardware/setting_generations.hpp"
#include "device/channel/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/route_locks.hpp"
#include "device/target_slot.hpp"
#include "device/write/litra.hpp"
#include "hid/device_io.hpp"
#include "hid/probe_cache.hpp"
#include "hid/transport.hpp"

namespace quillfen::agent_core::hardware::context {

// The agent's per-route registries, one per kind of write that goes one at
// a time per route: made once at start-up and handed down in every context.
// Clones share them.
struct WriteRegistries {
  // A Litra light's whole state, a re-apply's or a client's; taken before
  // `litra_raw`.
  device::route_locks::RouteLocks light_states;
  // One raw Litra report: enumerate, open and write.
  device::route_locks::RouteLocks litra_raw;
  // A keyboard lighting transaction, over HID++: kept apart from the Litra
  // locks, which no lighting route shares.
  device::route_locks::RouteLocks lighting;
  // A SmartShift toggle, across its read, write and retry.
  device::route_locks::RouteLocks smartshift_toggles;
  // Every background writer of these settings draws from them.
  SettingGenerations generations;
};

struct HardwareContext {
  // The pointing-device or the Fn-lock side, as the builder chose.
  device::target_slot::TargetSlot target;
  device::inventory::channel_cache::ChannelCache channel_cache;
  device::receiver_access::ReceiverAccess receiver_access;
  // Copies keep the change this reader has seen.
  hid::device_io::DeviceIoGate gate;
  WriteRegistries registries;
};

struct LightTimings {
  // One re-apply command, from encoding to the written report.
  std::chrono::milliseconds command{5000};
  // A client's whole raw write, its wait for the raw-route lock included.
  std::chrono::milliseconds client_write{5000};
  device::write::litra::LitraTimings raw;
};

// What the light and lighting writes need. Light writes enumerate and open
// nodes through the transport and read the gate between their steps.
struct LightContext {
  std::shared_ptr<hid::transport::HidTransport> transport;
  hid::device_io::DeviceIoGate gate;
  std::shared_ptr<device::channel::route::ChannelPool> channel_pool;
  // None: the probe cache lives in memory only.
  std::shared_ptr<const hid::probe_cache::ProbeCacheStore> probe_cache;
  LightTimings timings;
  WriteRegistries registries;
};

}  // namespace quillfen::agent_core::hardware::context
