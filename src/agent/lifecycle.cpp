/*
 * Takes the agent from its loaded config to the run loop. run first sets the autostart unit going
 * in the background, then awaits start-up, and only with a start-up record opens the signal
 * streams and starts the overlay supervisor. Everything gathered is then moved into one
 * RunLoopInputs, which the run loop takes over. The overlay is optional: when it cannot start, a
 * warning is logged and the agent goes on.
 */
#include "agent/lifecycle.hpp"

#include <csignal>
#include <filesystem>
#include <system_error>

#include "agent/autostart/linux.hpp"
#include "agent/lifecycle/run_loop.hpp"
#include "agent/overlay/eviction.hpp"
#include "agent/overlay/supervisor.hpp"
#include "agent/process/run_id.hpp"
#include "agent/shutdown.hpp"
#include "core/paths.hpp"
#include "log/log.hpp"

#include <asio/this_coro.hpp>

namespace quillfen::agent::lifecycle {

namespace {

constexpr auto kOverlayTarget = "quillfen_agent::overlay";

// Uses the first candidate that is a regular file, so the order of overlay_candidates decides
// which binary wins. Each early return leaves the agent without an overlay but otherwise running.
void start_overlay_supervisor(const startup::ThreadGate& gate) {
  std::optional<std::filesystem::path> executable;
  for (auto& candidate : overlay::overlay_candidates()) {
    std::error_code ec;
    // The error_code overload keeps a candidate that cannot be examined from throwing; it counts
    // as not found and the next one is tried.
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
  // The gate is asked before the spawn, and an error from it means that the supervisor must not be
  // started.
  if (auto refused = gate("quillfen-overlay-supervisor")) {
    QF_WARN(kOverlayTarget, "could not start the Actions Ring overlay supervisor", {{"error", refused.message()}});
    return;
  }
  if (auto started = overlay::spawn_supervisor(std::move(settings)); !started) {
    QF_WARN(kOverlayTarget, "could not start the Actions Ring overlay supervisor",
            {{"error", started.error().message()}});
  }
}

}  // namespace

asio::awaitable<void> run(core::config::Config config, rt::MpscReceiver<binary_watch::Message> binary_updates,
                          rt::Runtime& runtime, LifecycleSettings settings) {
  if (settings.config_loaded) {
    // Beside start-up: systemctl is slow, and no device work needs the unit.
    // Every way out of the process waits for it (shutdown::exit_process,
    // the replacement).
    autostart::linux::reconcile_in_background(config.app_settings.launch_at_login);
  } else {
    QF_INFO(autostart::linux::kTarget, "config.toml could not be read — leaving the systemd user unit as it is");
  }
  // Read now because the config is moved into start-up on the next line and must not be used
  // afterwards.
  const bool capture_mouse_events = config.app_settings.capture_mouse_events;
  auto record = co_await startup::start(std::move(config), runtime, settings.gate);
  // Without a record the coroutine ends before any signal stream or supervisor exists, though the
  // background reconcile may still be running.
  if (!record) co_return;

  auto executor = co_await asio::this_coro::executor;
  auto term = shutdown::signal_stream(executor, SIGTERM);
  auto interrupt = shutdown::signal_stream(executor, SIGINT);
  // Must come before the inputs are built, because the gate is moved into them.
  start_overlay_supervisor(settings.gate);
  record->client_declarations.reset();  // nothing reads client declarations here

  // Named, not a temporary of the co_await: g++ 12 frees such temporaries
  // early.
  RunLoopInputs inputs{
      .record = std::move(*record),
      .term = std::move(term),
      .interrupt = std::move(interrupt),
      .binary_updates = std::move(binary_updates),
      .capture_mouse_events = capture_mouse_events,
      .own_args = std::move(settings.own_args),
      .shutdown = settings.shutdown,
      .gate = std::move(settings.gate),
      .hook_options = std::move(settings.hook_options),
  };
  co_await run_loop(std::move(inputs));
}

}  // namespace quillfen::agent::lifecycle
