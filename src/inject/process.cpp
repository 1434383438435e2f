/*
 * Starts child processes with posix_spawn, waits for them by pid and puts their wait status into
 * words. An ended child stays a zombie until it is waited for, so a pid from spawn should go to
 * wait or to reap_in_background, and to just one of them, because the system may reuse the number
 * once it is reaped.
 */
#include "inject/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"

extern char** environ;

namespace quillfen::inject::process {

namespace {

constexpr const char* log_target = "quillfen_inject::inject";

// Only records the step; it runs in the child before exec. The copy that dup2 makes has no
// close-on-exec flag, so it survives even when `fd` itself carries one.
void place(posix_spawn_file_actions_t& actions, int fd, int target, int null_flags) {
  if (fd < 0) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, fd, target);
  }
}

}  // namespace

std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const Stdio& stdio) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  // The pointers lead into `argv`, which outlives the spawn call; the null marks the end of the
  // list.
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  place(actions, stdio.in, STDIN_FILENO, O_RDONLY);
  place(actions, stdio.out, STDOUT_FILENO, O_WRONLY);
  place(actions, stdio.err, STDERR_FILENO, O_WRONLY);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Exec keeps ignored signals ignored and leaves the mask as it is, so without these attributes a
  // child could start deaf to SIGTERM.
  for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const bool search = argv.front().find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                  : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<int, int> wait(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    // A signal handler can interrupt the wait while the child still runs.
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(r < 0 ? errno : ECHILD);
  }
}

void reap_in_background(pid_t pid) {
  try {
    std::thread([pid] { (void)wait(pid); }).detach();
  } catch (const std::system_error& e) {
    QF_WARN(log_target, "could not start a waiter for a child process — it stays unreaped",
            {{"pid", static_cast<std::int64_t>(pid)}, {"error", e.what()}});
  }
}

// An exit with code 3 gives "exit status: 3", and death by signal 9 gives "signal: 9 (SIGKILL)".
std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

}  // namespace quillfen::inject::process
