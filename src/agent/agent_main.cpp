// The agent process from its start to its exit; `main` and the tests' quick
// agent differ only in the timings they pass.
#include "agent/agent_main.hpp"

#include <csignal>
#include <cstdio>
#include <span>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent/binary_watch.hpp"
#include "agent/lifecycle.hpp"
#include "agent/logging.hpp"
#include "agent/self_replace.hpp"
#include "agent/shutdown.hpp"
#include "agent/takeover.hpp"
#include "core/text.hpp"
#include "rt/select.hpp"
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

[[noreturn]] void exit_now() {
  std::fflush(nullptr);
  _exit(0);
}

asio::awaitable<bool> signalled(std::unique_ptr<asio::signal_set>* stream) {
  co_await quillfen::agent::shutdown::next_signal(*stream);
  co_return true;
}

// Until the run loop takes over: stop on a signal or the executable's
// removal, and replace the image when the executable was updated.
struct Signals {
  std::unique_ptr<asio::signal_set> term;
  std::unique_ptr<asio::signal_set> interrupt;
};

asio::awaitable<void> serve(std::span<const std::string> own_args, quillfen::rt::MpscReceiver<bw::Message>& watch,
                            Signals& signals) {
  namespace rt = quillfen::rt;
  auto& term = signals.term;
  auto& interrupt = signals.interrupt;
  auto on_term = rt::op([p = &term] { return signalled(p); });
  auto on_interrupt = rt::op([p = &interrupt] { return signalled(p); });
  const char* reason = "shutdown signal";
  for (;;) {
    auto next = co_await rt::select_biased(on_term, on_interrupt, rt::recv(watch));
    if (next.index() != 2) break;
    auto& message = std::get<2>(next);
    if (!message) continue;  // main keeps a sender: never
    if (std::holds_alternative<bw::ExecutableRemoved>(*message)) {
      reason = "the app was uninstalled";
      break;
    }
    auto& update = std::get<bw::BinaryUpdate>(*message);
    const auto quoted = quillfen::core::text::debug_quote(update.path.string());
    QF_INFO("quillfen_agent::binary_watch::relaunch", "executable changed on disk — restarting as the new binary",
            {{"path", quoted}});
    std::fflush(nullptr);
    auto error = quillfen::agent::self_replace::exec_replacement(update.path, own_args);
    QF_WARN("quillfen_agent::lifecycle", "exec of the updated agent failed — restoring the current image and retrying",
            {{"error", error.message()}, {"path", quoted}});
    update.reply.send(std::monostate{});
  }
  QF_INFO("quillfen_agent::shutdown", "releasing the input hook and exiting", {{"reason", reason}});
  exit_now();
}

}  // namespace

namespace quillfen::agent {

void agent_main(int argc, char** argv, const MainTimings& timings) {
  const std::vector<std::string> own_args(argv + (argc > 0 ? 1 : 0), argv + argc);
  reopen_closed_std_fds();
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

  quillfen::agent::lifecycle::start_services(*config, config_loaded);

  // Leaked on purpose: the process ends with _exit while its tasks run.
  auto runtime = quillfen::rt::Runtime::start(std::thread::hardware_concurrency());
  if (!runtime) {
    QF_WARN(kTarget, "could not initialise the async runtime — exiting", {{"error", runtime.error().message()}});
    exit_now();
  }
  quillfen::agent::lifecycle::start_inventory(*runtime->release());

  asio::io_context io(1);
  Signals signals{quillfen::agent::shutdown::signal_stream(io.get_executor(), SIGTERM),
                  quillfen::agent::shutdown::signal_stream(io.get_executor(), SIGINT)};
  asio::co_spawn(io, serve(own_args, watch, signals), asio::detached);
  QF_INFO(kTarget, "quillfen-agent started");
  io.run();
  exit_now();
}

}  // namespace quillfen::agent
