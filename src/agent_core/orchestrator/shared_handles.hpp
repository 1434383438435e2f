// The handles the orchestrator shares with start-up, the IPC server, the
// pairing state and the background writers, apart from the orchestrator
// itself so that those include only what they are handed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "agent_core/hardware/context.hpp"
#include "agent_core/hardware/inventory_refresh.hpp"
#include "agent_core/hardware/write_generations.hpp"
#include "agent_core/orchestrator/tables.hpp"
#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/target_slot.hpp"
#include "hid/device_io.hpp"

namespace quillfen::hid::transport {
class HidTransport;
}
namespace quillfen::hid::probe_cache {
class ProbeCacheStore;
}
namespace quillfen::agent_core::hardware {
class WriteJob;
}

namespace quillfen::agent_core::orchestrator {

// Smooth-scroll preferences in one byte, read by the scroll worker, the
// input-hook handler and the capture dispatch without the orchestrator's
// lock: sensitivity in the low seven bits, smooth scrolling in the top bit.
// Start-up hands this very cell to the scroll worker.
using ScrollPreferences = std::shared_ptr<std::atomic<std::uint8_t>>;

// Clones share every handle.
struct SharedHandles {
  SharedHandles(std::shared_ptr<hid::transport::HidTransport> transport_handle, hid::device_io::DeviceIoGate io_gate,
                std::shared_ptr<hid::probe_cache::ProbeCacheStore> store,
                device::inventory::channel_cache::ChannelCache cache,
                hardware::context::WriteRegistries registries);

  // The light and lighting paths; its gate and registries are every hardware
  // context's too.
  hardware::context::LightContext light;

  HookMapsLock hook_maps;
  KeyboardBindingsLock keyboard_bindings = make_shared_table<KeyboardBindings>();
  ScrollPreferences scroll_preferences = std::make_shared<std::atomic<std::uint8_t>>(0);
  DpiCycleLock dpi_cycle = make_shared_table<DpiCycle>();
  CapturePlanWatch::Sender capture_plan;

  // The sources of every hardware context.
  device::target_slot::TargetSlot pointer_target;
  device::inventory::channel_cache::ChannelCache channel_cache;
  KeyTableWatch::Sender key_table;
  device::target_slot::TargetSlot fn_lock_target;

  std::shared_ptr<std::atomic<std::uint64_t>> capture_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  device::receiver_access::ReceiverAccess receiver_access;
  HostSwitchLinksWatch::Sender host_switch_links;
  hardware::WriteGenerations write_generations;
  hardware::InventoryRefreshSlot inventory_refresh;

  // The pointing-device side's context, as the action executor uses it.
  hardware::context::HardwareContext pointer_context() const;
  hardware::context::HardwareContext fn_lock_context() const;
  // A job on the pointing-device side, and one on the Fn-lock side.
  hardware::WriteJob write_job(const core::hid::route::DeviceRoute& route) const;
  hardware::WriteJob fn_lock_write_job(const core::hid::route::DeviceRoute& route) const;
};

}  // namespace quillfen::agent_core::orchestrator
