// quillfen-agent: the per-user background agent.
#include <csignal>
#include <cstdio>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "agent/lifecycle.hpp"
#include "agent/logging.hpp"
#include "core/config/config.hpp"
#include "core/locale.hpp"
#include "core/single_instance.hpp"
#include "log/log.hpp"

namespace {

// A closed standard descriptor would be handed to the next open (the log
// file, a socket) and then receive stray writes meant for stderr.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) continue;
    if (null_fd != fd) {
      ::dup2(null_fd, fd);
      ::close(null_fd);
    }
  }
}

}  // namespace

int main() {
  reopen_closed_std_fds();
  std::signal(SIGPIPE, SIG_IGN);

  namespace logging = quillfen::agent::logging;
  logging::init();
  logging::install_panic_hook();

  constexpr auto kTarget = "quillfen_agent";
  auto lock = quillfen::core::single_instance::acquire();
  if (!lock) {
    using Kind = quillfen::core::single_instance::SingleInstanceError::Kind;
    if (lock.error().kind == Kind::AlreadyHeld) {
      QF_INFO(kTarget, "another quillfen-agent is already running — exiting",
              {{"path", lock.error().path.string()}});
    } else {
      QF_WARN(kTarget, "single-instance check failed — exiting", {{"error", lock.error().to_string()}});
    }
    std::fflush(nullptr);
    return 0;
  }

  auto config = quillfen::core::config::load();
  const bool config_loaded = config.has_value();
  if (!config) {
    QF_WARN(kTarget, "could not load config.toml; using defaults", {{"error", config.error().to_string()}});
    config = quillfen::core::config::Config{};
  }
  quillfen::core::locale::detect_ui_language(config->app_settings.language);

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals reach only the sigwait below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  quillfen::agent::lifecycle::start_services(*config, config_loaded);

  // Leaked on purpose: the process ends with _exit while its tasks run.
  auto runtime = quillfen::rt::Runtime::start(std::thread::hardware_concurrency());
  if (!runtime) {
    QF_WARN(kTarget, "could not initialise the async runtime — exiting", {{"error", runtime.error().message()}});
    std::fflush(nullptr);
    return 0;
  }
  quillfen::agent::lifecycle::start_inventory(*runtime->release());

  QF_INFO(kTarget, "quillfen-agent started");
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  QF_INFO(kTarget, "releasing the input hook and exiting", {{"reason", "shutdown signal"}});
  std::fflush(nullptr);
  _exit(0);
}
