/*
 * Starts child processes in two ways: one hands back a pid at once and leaves the waiting to the
 * caller, the other captures the output and does not return until the child is reaped. Both use
 * the same signal attributes and the same null-terminated pointer arrays. The capturing path first
 * drains the pipes, then waits for the child's end, and measures both steps against a single
 * deadline.
 */
#include "agent/process/spawn.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/process/status.hpp"
#include "core/unique_fd.hpp"

extern char** environ;

namespace quillfen::agent::process {

namespace {

// Signal dispositions and mask for every child.
struct Attr {
  // Ignored signals and the blocked mask survive exec, so without these attributes a child could
  // inherit an ignored SIGTERM. The two sets take effect only because setflags names them.
  posix_spawnattr_t attr;
  Attr() {
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~Attr() { posix_spawnattr_destroy(&attr); }
};

struct Actions {
  posix_spawn_file_actions_t actions;
  Actions() { posix_spawn_file_actions_init(&actions); }
  ~Actions() { posix_spawn_file_actions_destroy(&actions); }
};

// The result points into the strings of argv, which must outlive it and stay unchanged. That is
// why the environment list is completed before it is converted.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t reap(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::string RunError::to_string() const {
  switch (kind) {
    case RunFailure::Spawn:
    case RunFailure::Wait:
      return fmt::format("{} (os error {})", code.message(), code.value());
    case RunFailure::TimedOut:
      break;
  }
  return "did not finish in time and was killed";
}

// The exit code is meaningful only after a normal exit, so a child ended by a signal gives false.
bool exited_zero(int status) noexcept { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::expected<pid_t, std::error_code> spawn_inheriting(const std::string& program,
                                                       const std::vector<std::string>& argv,
                                                       const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> env_strings;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : extra_env) {
      // The '=' test makes the whole name match: an extra QUILLFEN_RUN replaces "QUILLFEN_RUN=1"
      // but keeps "QUILLFEN_RUN_X=1".
      if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') replaced = true;
    }
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : extra_env) env_strings.push_back(name + "=" + value);
  auto envp = c_argv(env_strings);
  auto args = c_argv(argv);
  Attr attr;
  pid_t pid = -1;
  int r = program.find('/') == std::string::npos
              ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attr.attr, args.data(), envp.data())
              : ::posix_spawn(&pid, program.c_str(), nullptr, &attr.attr, args.data(), envp.data());
  // posix_spawn returns the error number itself rather than setting errno. On success the caller
  // must wait for the pid, or the ended child stays a zombie.
  if (r != 0) return std::unexpected(std::error_code(r, std::generic_category()));
  return pid;
}

std::expected<Captured, RunError> run_captured(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout) {
  const auto pipe_failure = [](const core::IoError& e) {
    return std::unexpected(RunError{RunFailure::Spawn, std::error_code(e.code.value(), std::generic_category())});
  };
  auto out = core::open_pipe();
  if (!out) return pipe_failure(out.error());
  auto err = core::open_pipe();
  if (!err) return pipe_failure(err.error());
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err->write.get(), 2);
  Attr attr;
  auto args = c_argv(argv);
  pid_t pid = -1;
  // argv must not be empty, because at(0) throws std::out_of_range.
  int r = ::posix_spawnp(&pid, argv.at(0).c_str(), &actions.actions, &attr.attr, args.data(), environ);
  // The parent has to drop its write ends, since a pipe reports end of file only when every copy
  // is closed. With these left open the loop below would run until the deadline.
  out->write.reset();
  err->write.reset();
  if (r != 0) {
    return std::unexpected(RunError{RunFailure::Spawn, std::error_code(r, std::generic_category())});
  }

  Captured result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  // Both pipes are drained while waiting, so a chatty child never blocks.
  while (out->read || err->read) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // poll skips negative descriptors, so a stream that is already closed stays in the array
    // without waking the loop.
    pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
    // Each wait is capped at one second and at the time left: with 250 ms to go it sleeps at most
    // 250 ms, and the deadline is tested again at the top.
    int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, because buffered output may remain; the stream is closed
      // only once read returns zero or an error other than EINTR.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out->read : err->read).reset();
      }
    }
  }
  if (!timed_out) {
    // Output closed; the child may still run (it closed its streams): wait
    // for its end through a pidfd, within what is left of the bound.
    core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool ended = !pidfd;  // without a pidfd, fall back to a blocking wait
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      int n;
      do {
        // A negative timeout would make poll wait forever, so an expired deadline becomes 0, a
        // single look. If a 3 second limit has 2 seconds left when the output closes, this waits
        // at most 2000 ms.
        n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      } while (n < 0 && errno == EINTR);
      // Zero means the time ran out with the child still running, which leads to the kill below.
      ended = n > 0;
      pidfd.reset();
    }
    if (ended) {
      out->read.reset();
      err->read.reset();
      if (reap(pid, &result.status) == pid) return result;
      return std::unexpected(RunError{RunFailure::Wait, std::error_code(errno, std::generic_category())});
    }
  }
  // Reached when the deadline passes in either phase. The child is still unreaped, so the pid is
  // its own; SIGKILL cannot be caught, which lets the blocking reap finish. Output captured so far
  // is dropped.
  out->read.reset();
  err->read.reset();
  ::kill(pid, SIGKILL);
  int status = 0;
  reap(pid, &status);
  return std::unexpected(RunError{RunFailure::TimedOut, {}});
}

}  // namespace quillfen::agent::process
