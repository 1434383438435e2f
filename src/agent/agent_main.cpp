// The agent process from its start to its exit; `main` and the tests' quick
// agent differ only in the timings they pass.
#include "agent/agent_main.hpp"

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>


#include "agent/binary_watch.hpp"
#include "agent/lifecycle.hpp"
#include "agent/resume_linux.hpp"
#include "agent/self_replace.hpp"
#include "hid/device_io.hpp"
#include "agent/logging.hpp"
#include "agent/shutdown.hpp"
#include "agent/takeover.hpp"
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

namespace bw = quillfen::agent::binary_watch;

[[noreturn]] void exit_now() { quillfen::agent::shutdown::exit_process(); }

// The core runtime's tasks mostly wait on sockets, timers and locks; more
// threads than this only hand each wake-up from one thread to another. The
// second keeps the rest going while one runs a blocking step (the systemd
// reconcile of a reload).
constexpr std::size_t kCoreThreads = 2;

}  // namespace

namespace quillfen::agent {

void agent_main(int argc, char** argv, const MainTimings& timings, MainSeams seams) {
  const std::vector<std::string> own_args(argv + (argc > 0 ? 1 : 0), argv + argc);
  reopen_closed_std_fds();
  quillfen::agent::self_replace::remember_inherited_descriptors();
  std::signal(SIGPIPE, SIG_IGN);

  namespace logging = quillfen::agent::logging;
  logging::init();
  logging::install_panic_hook();

  constexpr auto kTarget = "quillfen_agent";
  auto acquired = quillfen::core::single_instance::acquire();
  std::optional<quillfen::core::single_instance::SingleInstanceLock> lock;
  if (acquired) {
    lock = std::move(*acquired);
  } else {
    using Kind = quillfen::core::single_instance::SingleInstanceError::Kind;
    if (acquired.error().kind != Kind::AlreadyHeld) {
      QF_WARN(kTarget, "single-instance check failed — exiting", {{"error", acquired.error().to_string()}});
      exit_now();
    }
    lock = quillfen::agent::takeover::take_over(timings.takeover);
    if (!lock) {
      QF_INFO(kTarget, "another quillfen-agent is already running — exiting",
              {{"path", acquired.error().path.string()}});
      exit_now();
    }
    QF_INFO(kTarget, "replaced a stale agent — continuing as the new one");
  }

  // The main function keeps a sender, so the channel never ends while the
  // agent runs; removal comes as an explicit message.
  auto [watch_sender, watch] = quillfen::rt::unbounded_mpsc<bw::Message>();
  bw::spawn(watch_sender, timings.binary_watch);

  auto config = quillfen::core::config::load();
  const bool config_loaded = config.has_value();
  if (!config) {
    QF_WARN(kTarget, "could not load config.toml; using defaults", {{"error", config.error().to_string()}});
    config = quillfen::core::config::Config{};
  }
  quillfen::core::locale::detect_ui_language(config->app_settings.language);

  // Leaked on purpose: the process ends with _exit while its tasks run.
  auto runtime = quillfen::rt::Runtime::start(kCoreThreads);
  if (!runtime) {
    QF_WARN(kTarget, "could not initialise the async runtime — exiting", {{"error", runtime.error().message()}});
    exit_now();
  }
  auto& agent_runtime = *runtime->release();
  quillfen::agent::resume_linux::spawn_listener(quillfen::hid::device_io::DeviceIoGateWriter::process());

  quillfen::agent::lifecycle::LifecycleSettings settings{
      .config_loaded = config_loaded,
      .own_args = own_args,
      .shutdown = timings.shutdown,
      .gate = std::move(seams.gate),
      .hook_options = std::move(seams.hook_options),
  };
  agent_runtime.block_on(
      quillfen::agent::lifecycle::run(std::move(*config), std::move(watch), agent_runtime, std::move(settings)));
  exit_now();
}

}  // namespace quillfen::agent
