/*
 * Wires up the handles that the orchestrator and its background writers share, and bundles some of
 * them into hardware contexts and write jobs. The two context builders differ only in their target
 * slot; the cache, receiver access, gate and registries are the same, so pointer and Fn-lock
 * writes go through common gating. A write job is that context joined to the route passed in.
 */
#include "agent_core/orchestrator/shared_handles.hpp"

#include "agent_core/hardware/write_job.hpp"
#include "agent_core/orchestrator/hook_maps.hpp"
#include "device/channel/route.hpp"

namespace quillfen::agent_core::orchestrator {

using core::hid::route::DeviceRoute;

hardware::context::HardwareContext SharedHandles::pointer_context() const {
  return hardware::context::HardwareContext{pointer_target, channel_cache, receiver_access, light.gate,
                                            light.registries};
}

hardware::context::HardwareContext SharedHandles::fn_lock_context() const {
  return hardware::context::HardwareContext{fn_lock_target, channel_cache, receiver_access, light.gate,
                                            light.registries};
}

hardware::WriteJob SharedHandles::write_job(const DeviceRoute& route) const {
  return hardware::WriteJob::create(route, pointer_context());
}

hardware::WriteJob SharedHandles::fn_lock_write_job(const DeviceRoute& route) const {
  return hardware::WriteJob::create(route, fn_lock_context());
}

// The transport is copied, not moved, because the light context and the channel pool inside it
// both need it. The gate and registries are moved into the light context, so later code must reach
// them through that member, as the context builders do. Of each new watch only the sender is kept,
// and the hook maps and watches start from empty values.
SharedHandles::SharedHandles(std::shared_ptr<hid::transport::HidTransport> transport_handle,
                             hid::device_io::DeviceIoGate io_gate,
                             std::shared_ptr<hid::probe_cache::ProbeCacheStore> store,
                             device::inventory::channel_cache::ChannelCache cache,
                             hardware::context::WriteRegistries registries)
    : light{transport_handle, std::move(io_gate),
            std::make_shared<device::channel::route::ChannelPool>(transport_handle), std::move(store), {},
            std::move(registries)},
      hook_maps(make_shared_table<HookMaps>(empty_hook_maps())),
      // The watches start without readers: the capture sessions, the keyboard
      // and the host-switch watchers subscribe when they start.
      capture_plan(rt::watch<CapturePlan>(empty_capture_plan()).first),
      channel_cache(std::move(cache)),
      key_table(rt::watch<KeyTableValue>(KeyTableValue{}).first),
      host_switch_links(rt::watch<HostSwitchLinks>(empty_host_switch_links()).first) {}

}  // namespace quillfen::agent_core::orchestrator
