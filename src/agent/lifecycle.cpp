#include "agent/lifecycle.hpp"

#include <filesystem>
#include <system_error>

#include "agent/autostart/linux.hpp"
#include "agent/overlay/eviction.hpp"
#include "agent/overlay/supervisor.hpp"
#include "agent/process/run_id.hpp"
#include "agent/resume_linux.hpp"
#include "agent_core/watchers/inventory.hpp"
#include "device/inventory/parts.hpp"
#include "hid/probe_cache.hpp"
#include "hid/transport/native.hpp"
#include "core/paths.hpp"
#include "hid/device_io.hpp"
#include "log/log.hpp"

namespace quillfen::agent::lifecycle {

namespace {

constexpr auto kOverlayTarget = "quillfen_agent::overlay";

void start_overlay_supervisor() {
  std::optional<std::filesystem::path> executable;
  for (auto& candidate : overlay::overlay_candidates()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      executable = std::move(candidate);
      break;
    }
  }
  if (!executable) {
    QF_WARN(kOverlayTarget, "Actions Ring overlay binary not found — overlay disabled");
    return;
  }
  auto dir = core::paths::config_dir(core::paths::ensure_profile_flag());
  if (!dir) {
    QF_WARN(kOverlayTarget, "could not resolve the config directory — overlay disabled");
    return;
  }
  overlay::SupervisorSettings settings{
      .executable = std::move(*executable),
      .lock_path = *dir / "overlay.lock",
      .claim_path = *dir / "overlay.claim",
      .timings = {},
      .run_token = process::run_id(),
      .observer = overlay::on_supervisor_event,
  };
  if (auto started = overlay::spawn_supervisor(std::move(settings)); !started) {
    QF_WARN(kOverlayTarget, "could not start the Actions Ring overlay supervisor",
            {{"error", started.error().message()}});
  }
}

namespace inventory = agent_core::watchers::inventory;

asio::awaitable<void> take_inventory_updates(inventory::WatcherEnds ends) {
  while (auto update = co_await ends.updates.recv()) {
    if (update->unavailable()) {
      QF_WARN("quillfen_agent", "device inventory unavailable");
      continue;
    }
    std::size_t devices = 0;
    for (const auto& receiver : update->snapshot->receivers) devices += receiver.devices.size();
    QF_INFO("quillfen_agent", "device inventory updated",
            {{"receivers", update->snapshot->receivers.size()},
             {"devices", devices},
             {"standalone", update->snapshot->standalone_devices.size()}});
  }
}

}  // namespace

void start_inventory(rt::Runtime& runtime) {
  inventory::WatcherHandles handles;
  handles.transport = hid::transport::NativeTransport::process();
  handles.probe_cache_store = hid::probe_cache::default_store();
  handles.parts = device::inventory::default_parts();
  runtime.spawn(take_inventory_updates(inventory::spawn_inventory_watcher(std::move(handles))));
}

void start_services(const core::config::Config& config, bool config_loaded) {
  resume_linux::spawn_listener(hid::device_io::DeviceIoGateWriter::process());
  if (config_loaded) autostart::linux::reconcile(config.app_settings.launch_at_login);
  start_overlay_supervisor();
}

}  // namespace quillfen::agent::lifecycle
