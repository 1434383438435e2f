#include "agent/lifecycle.hpp"

#include <filesystem>
#include <system_error>

#include "agent/autostart/linux.hpp"
#include "agent/overlay/eviction.hpp"
#include "agent/overlay/supervisor.hpp"
#include "agent/process/run_id.hpp"
#include "agent/resume_linux.hpp"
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

}  // namespace

void start_services(const core::config::Config& config, bool config_loaded) {
  resume_linux::spawn_listener(hid::device_io::DeviceIoGateWriter::process());
  if (config_loaded) autostart::linux::reconcile(config.app_settings.launch_at_login);
  start_overlay_supervisor();
}

}  // namespace quillfen::agent::lifecycle
