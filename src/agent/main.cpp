// quillfen-agent: the per-user background agent.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "log/log.hpp"

int main() {
  // Until the agent's parts land: log, then idle until SIGTERM or SIGINT.
  ::quillfen::log::install(::quillfen::log::Filter::from_env(std::getenv("QUILLFEN_LOG")), {});
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  QF_INFO("quillfen_agent", "quillfen-agent started");
  int sig = 0;
  sigwait(&set, &sig);
  QF_INFO("quillfen_agent", "releasing the input hook and exiting", {{"reason", "shutdown signal"}});
  std::fflush(nullptr);
  _exit(0);
}
