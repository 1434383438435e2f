/*
 * Starts child processes by fork or posix_spawn, reads their output through two pipes and collects
 * how they ended. Both starts hand the read ends to a Process, whose pump does one bounded round
 * of reaping, polling and reading; the waits for text and for the end are loops around it. The
 * stored wait status marks the child as reaped: from then on its pid is neither signalled nor
 * waited for, because the kernel may give the number to another process.
 */
#include "kit/child.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace quillfen::kit {

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  return {fds[0], fds[1]};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Milliseconds for one poll, from 0 once the deadline has passed up to 1000. With 2500 ms left it
// gives 1000, so a caller polls again; the cap also keeps the cast to int in range.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<long long>(left.count(), 1000));
}

}  // namespace

std::string ChildResult::describe() const {
  std::string status;
  if (timed_out) {
    status = "timed out";
  } else if (exited) {
    status = fmt::format("exit {}", exit_code);
  } else {
    status = fmt::format("signal {} ({})", signal, strsignal(signal));
  }
  return fmt::format("{}\n--- stdout ---\n{}--- stderr ---\n{}", status, out, err);
}

uid_t unused_uid() {
  for (uid_t id = 61000; id < 65000; ++id) {
    if (::getpwuid(id) == nullptr && ::getgrgid(static_cast<gid_t>(id)) == nullptr) return id;
  }
  return 61000;
}

bool can_change_uid() noexcept { return ::geteuid() == 0; }

Process::Process(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {
  // A pidfd turns readable when the child ends, so one poll covers both output and exit. Where the
  // call fails the field is -1 and pump does without it.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // pump reads until nothing is left; on a blocking pipe that last read could hang past the
  // deadline.
  for (int fd : {out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The source is left with -1 everywhere, so its destructor neither kills the child nor closes
// descriptors that now belong here.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      status_(other.status_) {}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    reap(0);
  }
  close_fd(pidfd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

Process Process::fork(std::function<int()> body, const ChildOptions& options) {
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // Text still buffered here would be copied into the child and printed a second time by its own
  // flush.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::dup2(out.write, STDOUT_FILENO);
    ::dup2(err.write, STDERR_FILENO);
    if (options.uid) {
      auto id = *options.uid;
      // Groups and gid go first: after setuid the process no longer has the privilege to change
      // them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(id)) != 0 || ::setuid(id) != 0) {
        std::fprintf(stderr, "cannot switch to uid %u: %s\n", static_cast<unsigned>(id), std::strerror(errno));
        std::fflush(nullptr);
        ::_exit(126);
      }
    }
    int code = 125;
    try {
      code = body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child body threw: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "child body threw\n");
    }
    // _exit skips the stdio flush, so output of the body still in a buffer would be lost.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(out.write);
  ::close(err.write);
  return Process(pid, out.read, err.read);
}

Process Process::spawn(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  if (argv.empty()) throw std::invalid_argument("spawn: empty argv");
  std::vector<std::string> envs;
  // Inherited entries named in env are dropped here, whether they get a new value or none; the
  // loop below appends only those with a value.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [n, v] : env) replaced = replaced || n == name;
    if (!replaced) envs.emplace_back(entry);
  }
  for (const auto& [n, v] : env) {
    if (v) envs.push_back(n + "=" + *v);
  }
  std::vector<char*> argp, envp;
  for (const auto& a : argv) argp.push_back(const_cast<char*>(a.c_str()));
  argp.push_back(nullptr);
  // envp points into the strings of envs, which must not grow or move from here until the spawn.
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe out = make_pipe();
  Pipe err = make_pipe();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec but their dup2 copies are not, so the program keeps just its
  // standard descriptors from these pipes.
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT}) sigaddset(&defaults, s);
  // Blocked and ignored signals carry over an exec, so both are reset, or the child could be deaf
  // to a SIGTERM the test sends.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = argv[0].find('/') == std::string::npos
               ? ::posix_spawnp(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data())
               : ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out.write);
  ::close(err.write);
  // The error comes as the return value, not in errno.
  if (rc != 0) {
    ::close(out.read);
    ::close(err.read);
    throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  }
  return Process(pid, out.read, err.read);
}

bool Process::kill(int sig) const noexcept { return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0; }

// Options are those of waitpid: WNOHANG looks and returns, 0 blocks until the child ends. A second
// call after success does nothing.
void Process::reap(int options) {
  if (status_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = status;
}

// True means there may be more to come, not that anything was read. Callers check the deadline
// themselves, since a poll that timed out can also return true.
bool Process::pump(std::chrono::steady_clock::time_point deadline) {
  reap(WNOHANG);
  if (out_fd_ < 0 && err_fd_ < 0 && status_) return false;
  pollfd fds[3];
  nfds_t n = 0;
  for (int fd : {out_fd_, err_fd_}) {
    if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
  }
  if (!status_ && pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
  if (n == 0) {
    // No pidfd: wait for the child in short steps.
    ::poll(nullptr, 0, std::min(remaining_ms(deadline), 10));
    return true;
  }
  int rc = ::poll(fds, n, remaining_ms(deadline));
  if (rc < 0 && errno != EINTR) return false;
  char buf[4096];
  for (auto [fd, text] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    while (*fd >= 0) {
      ssize_t got = ::read(*fd, buf, sizeof buf);
      if (got > 0) {
        text->append(buf, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) close_fd(*fd);
      break;  // EAGAIN: nothing more for now
    }
  }
  reap(WNOHANG);
  return !(out_fd_ < 0 && err_fd_ < 0 && status_);
}

bool Process::wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout,
                       std::size_t from) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (stream.find(text, from) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The round that saw the end may also have read the text, so search once more.
    if (!pump(deadline)) return stream.find(text, from) != std::string::npos;
  }
}

bool Process::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_for(err_, text, timeout, from);
}

bool Process::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(out_, text, timeout);
}

ChildResult Process::wait(std::chrono::milliseconds timeout) {
  ChildResult result;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pump(deadline)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // The child may have left a grandchild holding the pipes: once it
      // has ended itself, stop waiting for them.
      if (!status_) {
        result.timed_out = true;
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so a timed-out result normally carries signal 9 as well.
        reap(0);
      }
      break;
    }
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
  reap(0);
  result.out = out_;
  result.err = err_;
  if (status_) {
    if (WIFEXITED(*status_)) {
      result.exited = true;
      result.exit_code = WEXITSTATUS(*status_);
    } else if (WIFSIGNALED(*status_)) {
      result.signal = WTERMSIG(*status_);
    }
  }
  return result;
}

ChildResult run_in_child(std::function<int()> body, const ChildOptions& options) {
  return Process::fork(std::move(body), options).wait(options.timeout);
}

Process hold_flock(const std::string& path) {
  // The child has its own copy of the memory, so the bare pointer stays valid there even after the
  // caller's string is gone.
  const char* name = path.c_str();
  return Process::fork([name]() -> int {
    const int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
    static constexpr char kHeld[] = "held\n";
    if (::write(STDOUT_FILENO, kHeld, sizeof kHeld - 1) < 0) ::_exit(4);
    for (;;) ::pause();
  });
}

}  // namespace quillfen::kit
