/*
 * Keeps the OS mouse hook in step with the accessibility permission: a grant installs it if the
 * config allows, a loss tears it down, and either way the orchestrator then runs a pass with the
 * outcome. A repeated grant keeps the hook already in place.
 */
#include "agent/lifecycle/input_hook.hpp"

#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/runtime/hook.hpp"
#include "log/log.hpp"

namespace quillfen::agent::lifecycle {

namespace runtime_hook = agent_core::runtime::hook;

asio::awaitable<void> on_accessibility(bool granted, std::optional<hook::linux::HookHandle>& hook,
                                       startup::StartupRecord& record, bool capture_mouse_events,
                                       const hook::linux::HookOptions& options) {
  if (!granted) {
    hook.reset();  // joins the hook threads; each gives its mouse back
    // Follows the reset on purpose: with the hook threads joined, none of them can submit a button
    // event after this one.
    record.own_handles.buttons.submit(agent_core::runtime::button::EndHookSources{});
    record.scroll_input.invalidate();
  } else if (!hook) {
    if (!capture_mouse_events) {
      QF_INFO(kTarget, "OS mouse hook disabled by app_settings.capture_mouse_events — button remapping is off");
    } else {
      QF_INFO(kTarget, "accessibility granted — installing OS mouse hook");
      runtime_hook::HandlerHandles handles{
          .buttons = record.own_handles.buttons,
          .scroll = record.scroll_input,
          .monitor = std::make_shared<runtime_hook::EventMonitorInput>(record.event_monitor),
          .hook_maps = record.shared.hook_maps,
      };
      hook = runtime_hook::install_input_hook(std::move(handles), record.own_handles.executor(), options);
    }
  }

  // Permission and hook state are passed separately because they can differ: with
  // capture_mouse_events off, granted is true while no hook exists.
  co_await agent_core::orchestrator::run_accessibility_pass(record.orchestrator, record.observable, granted,
                                                            hook.has_value());
}

}  // namespace quillfen::agent::lifecycle
