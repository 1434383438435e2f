// The orchestrator and the passes its owners run under its lock. Its parts,
// in agent_core/orchestrator/:
//   passes           every pass as its owner runs it: lock, pass, release,
//                    then what follows; the only door for the run loop, the
//                    input hook's lifecycle and the IPC server
//   shared_orchestrator  the orchestrator behind its mutex
//   shared_handles   the handles it shares with start-up and the server
//   state            the value and its operations; the first profile pass
//                    and the manual light power choice
//   apply_inventory  the apply pass on a new inventory, with what it keeps
//                    between passes (a replay asked for, the confirmations
//                    owed); the active device
//   apply_config     a reloaded configuration
//   context_passes   the run loop's foreground, pointer and camera passes
//   ring_opening     an Actions Ring session opened on a trigger
//   hook_maps        what a mouse button press does, for the input hook
//   input_tables     the DPI cycle, keyboard bindings and host-switch links
//   capture_plan     what each device's capture session diverts; the key table
//   writes           what a device gets written, and starting those writes
//   tables           the derived tables' types and their watches
//   table_cell       the read-mostly cell the input side reads tables from
// Include the other parts where they are used.
#pragma once

#include "agent_core/orchestrator/apply_config.hpp"
#include "agent_core/orchestrator/apply_inventory.hpp"
#include "agent_core/orchestrator/context_passes.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/orchestrator/state.hpp"
