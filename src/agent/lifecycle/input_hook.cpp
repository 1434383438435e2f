#include "agent/lifecycle/input_hook.hpp"

#include "agent_core/orchestrator/capture_plan.hpp"
#include "agent_core/runtime/hook.hpp"
#include "log/log.hpp"

namespace quillfen::agent::lifecycle {

namespace runtime_hook = agent_core::runtime::hook;

asio::awaitable<void> on_accessibility(bool granted, std::optional<hook::linux::HookHandle>& hook,
                                       startup::StartupRecord& record, bool capture_mouse_events,
                                       const hook::linux::HookOptions& options) {
  if (!granted) {
    hook.reset();  // joins the hook threads; each gives its mouse back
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

  const bool installed = hook.has_value();
  {
    auto orchestrator = co_await record.orchestrator.lock();
    if (orchestrator->set_hook_installed(installed)) {
      agent_core::orchestrator::refresh_capture_plan(*orchestrator);
    }
  }
  record.observable.set_accessibility(granted, installed);
}

}  // namespace quillfen::agent::lifecycle
