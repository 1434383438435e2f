// The shared handles a background device write needs. Cloning a context
// clones the references, never what they refer to.
#pragma once

#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/target_slot.hpp"
#include "hid/device_io.hpp"

namespace quillfen::agent_core::hardware::context {

using device::target_slot::TargetSlot;

struct HardwareContext {
  // The pointing-device or the Fn-lock side, as the builder chose.
  TargetSlot target;
  device::inventory::channel_cache::ChannelCache channel_cache;
  device::receiver_access::ReceiverAccess receiver_access;
  // Copies keep the change this reader has seen.
  hid::device_io::DeviceIoGate gate;
};

}  // namespace quillfen::agent_core::hardware::context
