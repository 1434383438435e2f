// The capture plan (which HID++ controls each connected device diverts, and
// how its captured input maps to bindings) and the keyboard key table (which
// keys one keyboard's session diverts). Both go out through their watches
// only when they differ from the published value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_core/orchestrator/tables.hpp"
#include "core/config/config.hpp"
#include "log/repeat.hpp"

namespace quillfen::agent_core::orchestrator {

struct ManagedDevice;
class Orchestrator;

// What the plan and the key table are derived from.
struct PlanInputs {
  const core::config::Config& config;
  std::span<const ManagedDevice> devices;
  const std::optional<std::string>& foreground_app_id;
  const hook::linux::pointer::PointerWindow& pointer_context;
  // What was already told (none: everything is told).
  log::RepeatGate* repeats;
};

// Mouse controls a binding may divert, in the order they are tested.
inline constexpr std::uint16_t gesture_button_cid = 0xC3;
inline constexpr std::uint16_t haptic_panel_cid = 0x1A0;
inline constexpr std::uint16_t dpi_toggle_cids[] = {0xC4, 0xED, 0xFD};
// Never diverted as keyboard keys.
inline constexpr std::uint16_t reserved_key_cids[] = {0xD1, 0xD2, 0xD3, 0x50, 0x51};

// The keyboard whose keys are diverted: the first qualifying connected one,
// else the first qualifying one. WARNs each reserved control it refuses.
std::optional<KeyTable> build_key_table(const PlanInputs& in);

// One device's entry; none for a device that is offline, disabled, without
// a route or without a usable identity key.
std::optional<CapturePlanEntry> build_plan_entry(const PlanInputs& in, const ManagedDevice& device,
                                                 const KeyTable* key_table);

// Every connected device's entry, in device order.
std::vector<CapturePlanEntry> build_capture_plan(const PlanInputs& in);

// Publishes `plan` when it differs from the published list; true when it did.
bool publish_capture_plan(CapturePlanWatch::Sender& watch, std::vector<CapturePlanEntry> plan);

// Publishes the table (or its absence) when it differs; true when it did.
bool publish_key_table(KeyTableWatch::Sender& watch, std::optional<KeyTable> table);

// Over the orchestrator's devices, configuration and context.
PlanInputs plan_inputs(const Orchestrator& orchestrator);
std::optional<KeyTable> build_key_table(const Orchestrator& orchestrator);

// Rebuilds the plan and publishes it when it changed.
void refresh_capture_plan(Orchestrator& orchestrator);

}  // namespace quillfen::agent_core::orchestrator
