// The host-switch watcher: one host-key capture session per published link
// keyboard; a pressed host key restores the keyboard's keys, stops every
// other session and runs the host transition, which moves the linked
// devices and then the keyboard to the chosen host under exclusive receiver
// access and waits for the keyboard to leave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/tables.hpp"
#include "agent_core/watchers/retry.hpp"
#include "agent_core/watchers/shutdown.hpp"
#include "device/channel/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/receiver_access.hpp"
#include "device/session/host_switch.hpp"
#include "hid/device_io.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent_core::watchers::host_switch {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::host_switch";

struct HostSwitchWatcherTimings {
  // Back-off of a failed session, delay and retry of a restore.
  std::chrono::steady_clock::duration retry = watchers::retry::kRetryDelay;
  // How long a transition waits for the keyboard to leave.
  std::chrono::steady_clock::duration departure = std::chrono::seconds(10);
  // How long a transition from a keyboard just awake, which the links did
  // not name yet, waits for the inventory pass its wake set off to list it.
  std::chrono::steady_clock::duration unlisted_departure = std::chrono::seconds(2);
  // How long a stop waits for sessions, restores and a transition; past it
  // the watcher gives them up and ends early.
  std::chrono::steady_clock::duration stop_restore_budget = watchers::retry::kStopRestoreBudget;
  device::session::host_switch::HostSwitchTimings session{};
};

struct HostSwitchInputs {
  rt::WatchReceiver<orchestrator::HostSwitchLinks> links;
  device::receiver_access::ReceiverAccess access;
  hid::device_io::DeviceIoGate gate;
  device::inventory::channel_cache::ChannelCache cache;
  std::shared_ptr<device::channel::route::ChannelPool> pool;
  HostSwitchWatcherTimings timings{};
  // The published inventory: which keyboards are offline. None: none is
  // known to be.
  std::optional<observable::Observable> inventory{};
};

// Moves `link` to `host`: every failure is logged and absorbed. `unlisted`:
// the keyboard has just woken and the links do not name it yet.
asio::awaitable<void> host_transition(orchestrator::HostSwitchLink link, std::uint8_t host,
                                      rt::WatchReceiver<orchestrator::HostSwitchLinks> links,
                                      device::receiver_access::ReceiverAccess access, hid::device_io::DeviceIoGate gate,
                                      std::shared_ptr<device::channel::route::ChannelPool> pool,
                                      HostSwitchWatcherTimings timings, bool unlisted = false);

// 0: stopped on request with no task failed; 1: otherwise.
asio::awaitable<std::uint8_t> watch_host_switch(HostSwitchInputs inputs, StopReceiver stop);

// The watcher as its supervised thread runs it.
WatcherMain host_switch_main(HostSwitchInputs inputs);

}  // namespace quillfen::agent_core::watchers::host_switch
