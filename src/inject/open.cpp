/*
 * Opens a target with whatever opener the system has. A leading ~ is expanded first, then the
 * target goes to wslview under WSL or to xdg-open elsewhere, each with a second choice if the
 * first cannot be started. Only the wslview path waits for its child and reports how it ended. The
 * other children are left to a background waiter, so success there does not tell whether anything
 * was opened.
 */
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "inject/inject.hpp"
#include "inject/process.hpp"

namespace quillfen::inject {

namespace {

// Enough of wslview's complaint to show; the rest is read and dropped so a
// chatty child never fills the pipe and stalls.
constexpr std::size_t stderr_capture_limit = 64 * 1024;

// A file that cannot be read counts as not mentioning the word. Only the text is lowered, so
// `word` must be given in lower case.
bool file_mentions(const std::string& path, std::string_view word) {
  auto text = core::files::read_file(path);
  return text && core::text::to_ascii_lower(*text).find(word) != std::string::npos;
}

bool start_xdg_open(const std::string& target) {
  auto pid = process::spawn({"xdg-open", target});
  if (!pid) return false;
  process::reap_in_background(*pid);
  return true;
}

// Reads the child's standard error while it runs, keeping a bounded part,
// until it has ended; then its wait status.
std::expected<int, int> wait_reading(pid_t pid, int fd, std::string& captured) {
  // A pidfd turns readable when its process ends, which lets one poll watch both the child and its
  // output.
  const core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[4096];
  bool open = true;
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        const auto room = stderr_capture_limit - std::min(captured.size(), stderr_capture_limit);
        captured.append(buf, std::min(static_cast<std::size_t>(n), room));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Only the end of the pipe clears `open`. An empty pipe that still has a writer gives
      // EAGAIN, which returns with `open` set so that the loop polls again.
      if (n == 0) open = false;
      return;
    }
  };
  bool ended = false;
  while (open && !ended) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
    // Without a pidfd the pipe's end tells us instead.
    int rc = ::poll(fds, pidfd ? 2 : 1, -1);
    if (rc < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) drain();
    if (pidfd && fds[1].revents != 0) ended = true;
  }
  // A grandchild may hold the pipe past the child's end: take what is there.
  if (open) drain();
  // A child that closes its standard error early ends the loop while it is still running; this
  // wait then blocks until it exits.
  return process::wait(pid);
}

std::expected<void, OpenFailure> open_wsl(const std::string& target) {
  auto err = core::open_pipe();
  if (!err) return std::unexpected(OpenFailure::system_error());
  auto pid = process::spawn({"wslview", target}, {.in = -1, .out = -1, .err = err->write.get()});
  // Our copy of the write end has to go, or the read end would not reach its end after the child
  // has exited.
  err->write.reset();
  if (!pid) {
    if (start_xdg_open(target)) return {};
    return std::unexpected(OpenFailure::not_started("wslview, xdg-open"));
  }
  std::string captured;
  auto status = wait_reading(*pid, err->read.get(), captured);
  if (!status) return std::unexpected(OpenFailure::system_error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  if (!core::text::is_utf8(captured)) captured.clear();
  return std::unexpected(OpenFailure::unsuccessful("wslview", *status, std::move(captured)));
}

std::expected<void, OpenFailure> open_desktop(const std::string& target) {
  if (start_xdg_open(target)) return {};
  auto script = core::open_pipe();
  if (!script) return std::unexpected(OpenFailure::system_error());
  // "--" ends the shell's options: a target starting with "-" stays "$1".
  auto pid = process::spawn({"sh", "-s", "--", target}, {.in = script->read.get(), .out = -1, .err = -1});
  // With our read end closed, the shell holds the last one. If it exits early, a write below fails
  // instead of blocking on a full pipe.
  script->read.reset();
  if (!pid) return std::unexpected(OpenFailure::not_started("sh"));
  process::reap_in_background(*pid);

  std::string_view rest = builtin_open_script;
  // A write may take just part of the script, so the remainder is offered again. The write end
  // closes when `script` goes out of scope, which gives the shell its end of input.
  while (!rest.empty()) {
    ssize_t n = ::write(script->write.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(OpenFailure::system_error());
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

OpenFailure OpenFailure::not_started(std::string commands) {
  OpenFailure f(Kind::NotStarted);
  f.command_ = std::move(commands);
  return f;
}

OpenFailure OpenFailure::unsuccessful(std::string command, int wait_status, std::string stderr_text) {
  OpenFailure f(Kind::Unsuccessful);
  f.command_ = std::move(command);
  f.status_ = wait_status;
  f.stderr_ = std::move(stderr_text);
  return f;
}

std::string OpenFailure::to_string() const {
  switch (kind_) {
    case Kind::SystemError: return "IO error";
    case Kind::NotStarted: return fmt::format("error spawning command(s) '{}'", command_);
    case Kind::Unsuccessful: {
      std::string text = fmt::format("command '{}' did not execute successfully; {}", command_,
                                     process::describe_status(status_));
      auto trimmed = core::text::trim(stderr_);
      if (!trimmed.empty()) text += fmt::format("\ncommand stderr:\n{}", trimmed);
      return text;
    }
  }
  return {};
}

// With HOME set to /home/me, "~/a.txt" becomes "/home/me/a.txt" and "~" becomes "/home/me", while
// "~other/a.txt" comes back unchanged. An unset or empty HOME falls back to the password database.
// A home that is still empty, or not UTF-8, leaves the target as it was.
std::string expand_home_prefix(std::string_view target) {
  if (!target.starts_with('~')) return std::string(target);
  std::string_view rest = target.substr(1);
  if (!rest.empty() && rest.front() != '/') return std::string(target);

  std::string home;
  if (const char* env = std::getenv("HOME"); env != nullptr && env[0] != '\0') {
    home = env;
  } else {
    std::vector<char> buf(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
      home = found->pw_dir;
    }
  }
  if (home.empty() || !core::text::is_utf8(home)) return std::string(target);
  return home + std::string(rest);
}

// A container on a WSL machine shares its kernel, so the release string would name Microsoft there
// too; the Docker checks come first to rule that out. `root` is put before each path, so another
// directory tree can stand in for the real one.
bool running_under_wsl(std::string_view root) {
  const std::string base(root);
  struct stat st{};
  if (::stat((base + "/.dockerenv").c_str(), &st) == 0) return false;
  if (file_mentions(base + "/proc/self/cgroup", "docker")) return false;
  return file_mentions(base + "/proc/sys/kernel/osrelease", "microsoft") ||
         file_mentions(base + "/proc/version", "microsoft");
}

std::expected<void, OpenFailure> open_target(std::string_view target, std::string_view root) {
  const std::string expanded = expand_home_prefix(target);
  return running_under_wsl(root) ? open_wsl(expanded) : open_desktop(expanded);
}

}  // namespace quillfen::inject
