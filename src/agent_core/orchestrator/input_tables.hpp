// The input tables rebuilt after every hook-maps install: the DPI cycle
// (positions kept while a device's presets stay the same), the keyboard
// shortcut bindings and the host-switch links.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_core/orchestrator/tables.hpp"
#include "core/config/config.hpp"

namespace quillfen::agent_core::orchestrator {

struct ManagedDevice;
class Orchestrator;

// The second half of every profile rebuild, after the hook maps: the capture
// plan, the DPI cycle, the keyboard bindings, the host-switch links and the
// key table, in that order. The watches publish only what changed.
void rebuild_input_tables(Orchestrator& orchestrator);

// An entry per connected device with a route and not disabled; a position
// carries over from `old` while the presets are equal.
DpiCycle build_dpi_cycle(const core::config::Config& config, std::span<const ManagedDevice> devices,
                         std::optional<std::string> active_key, const DpiCycle& old);
void rebuild_dpi_cycle(DpiCycleLock& lock, const core::config::Config& config,
                       std::span<const ManagedDevice> devices, std::optional<std::string> active_key);

// Replaced on every rebuild, without comparing.
void replace_keyboard_bindings(KeyboardBindingsLock& lock, const core::config::Config& config);

std::vector<HostSwitchLink> build_host_switch_links(const core::config::Config& config,
                                                    std::span<const ManagedDevice> devices);
// Publishes `links` when they differ from the published list; true when it did.
bool publish_host_switch_links(HostSwitchLinksWatch::Sender& watch, std::vector<HostSwitchLink> links);

}  // namespace quillfen::agent_core::orchestrator
